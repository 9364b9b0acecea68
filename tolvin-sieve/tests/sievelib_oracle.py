#!/usr/bin/python3
"""Reads each named Sieve script with python3-sievelib's parser (an
independent reading of RFC 5228) and prints one line per script:
"<path>\tok" or "<path>\terror\t<its message>"."""
import sys

from sievelib import commands
from sievelib.parser import Parser

for path in sys.argv[1:]:
    with open(path, "rb") as f:
        text = f.read()
    # The extensions a require loads are kept on the class between parses.
    commands.RequireCommand.loaded_extensions = []
    parser = Parser()
    try:
        ok = parser.parse(text)
        error = "" if ok else parser.error
    except Exception as e:  # the parser has no other way to refuse some input
        ok, error = False, "%s: %s" % (type(e).__name__, e)
    if ok:
        print("%s\tok" % path)
    else:
        print("%s\terror\t%s" % (path, str(error).replace("\n", " ")))
