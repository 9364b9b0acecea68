require ["copy"];
redirect :copy "other@example.com";
