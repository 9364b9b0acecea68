require "vacation";
vacation text:
Gone.
.
;
