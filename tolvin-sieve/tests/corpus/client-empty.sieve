# nothing but comments
/* here */
