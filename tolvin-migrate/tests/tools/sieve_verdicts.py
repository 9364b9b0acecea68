#!/usr/bin/python3
"""Parses every *.sieve file of a directory with python3-sievelib and prints
{"<file stem>": true|false, ...}: the second opinion on which scripts parse.

usage: sieve_verdicts.py DIR
"""
import json
import os
import sys

from sievelib.parser import Parser

out = {}
root = sys.argv[1]
for name in sorted(os.listdir(root)):
    if name.endswith(".sieve"):
        with open(os.path.join(root, name), encoding="utf-8") as f:
            out[name[: -len(".sieve")]] = bool(Parser().parse(f.read()))
print(json.dumps(out))
