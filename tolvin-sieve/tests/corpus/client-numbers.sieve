if size :over 10K { keep; }
if size :under 2G { keep; }
if size :over 0 { keep; }
