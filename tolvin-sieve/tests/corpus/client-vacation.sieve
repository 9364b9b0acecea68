require ["vacation"];
vacation :days 1 :subject "Out of office" :addresses ["me@example.com"] "Back on Monday.";
