require "redirect";
redirect "a@example.com";
