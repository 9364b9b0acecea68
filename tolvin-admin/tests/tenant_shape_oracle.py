#!/usr/bin/env python3
"""Reads tenant names as hex, one a line, and prints 1 or 0 per line: whether
the name has a shape test suites create. Written from the rules alone, with
regular expressions over bytes, as an independent reading of them."""
import re
import sys

RESERVED = {b"prod", b"main", b"default", b"platform", b"production"}
PREFIXES = [
    b"t", b"conf", b"authz", b"rbac", b"signup", b"sub", b"set", b"acct", b"clt", b"ait",
    b"MsT", b"vo", b"fid", b"broken", b"other", b"sieve", b"brk0", b"brk1", b"brk2", b"brk3",
    b"smtp", b"enc", b"dup", b"fwd", b"resume", b"self", b"default", b"rb", b"env1", b"hops",
    b"domid", b"authz-matrix", b"cred", b"mig", b"lnk", b"p11", b"asst", b"fts", b"del", b"inv",
]
HEX = rb"[0-9a-fA-F]"
UUID_FORM = re.compile(rb"[A-Za-z0-9._-]{1,32}-" + HEX + rb"{8}-" + HEX + rb"{4}-" + HEX + rb"{4}-" + HEX +
                       rb"{4}-" + HEX + rb"{12}")
HEX_FORM = re.compile(rb"[A-Za-z0-9._-]{1,32}-" + HEX + rb"{32}")


def shaped(name: bytes) -> bool:
    if name.lower() in RESERVED:  # bytes.lower() maps A-Z only
        return False
    for prefix in PREFIXES:
        for sep in (b"-", b"_", b""):
            head = prefix + sep
            if len(name) > len(head) and name.startswith(head):
                rest = name[len(head):].replace(b"-", b"")
                if len(rest) >= 16 and re.fullmatch(HEX + rb"+", rest):
                    return True
    return bool(UUID_FORM.fullmatch(name) or HEX_FORM.fullmatch(name))


for line in sys.stdin:
    print(1 if shaped(bytes.fromhex(line.strip())) else 0)
