keep;

discard;
