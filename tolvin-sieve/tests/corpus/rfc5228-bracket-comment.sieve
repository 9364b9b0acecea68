/* This is a bracketed comment,
   spanning lines */ keep; /* and another */
