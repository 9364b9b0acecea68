#!/usr/bin/python3
"""Independent forms of DNS record data, from dnspython, for tests.

Reads lines from standard input and answers one line for each:
  rdata TYPE TEXT        -> hex of the canonical wire form of TEXT as record data
  keytag OWNER TEXT      -> the key tag of the DNSKEY TEXT
  ds OWNER TEXT          -> the SHA-256 DS of the DNSKEY TEXT at OWNER, as zone-file text
Fields are separated by single tabs. A line that dnspython refuses gives
"ERR" and its reason.
"""
import sys

import dns.dnssec
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype


def answer(line):
    kind, a, b = line.split("\t", 2)
    if kind == "rdata":
        rd = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.from_text(a), b)
        return rd.to_digestable().hex()
    key = dns.rdata.from_text(dns.rdataclass.IN, dns.rdatatype.DNSKEY, b)
    if kind == "keytag":
        return str(dns.dnssec.key_id(key))
    if kind == "ds":
        return dns.dnssec.make_ds(dns.name.from_text(a), key, "SHA256").to_text()
    raise ValueError("unknown request " + kind)


for raw in sys.stdin:
    raw = raw.rstrip("\n")
    if not raw:
        continue
    try:
        print(answer(raw))
    except Exception as e:  # the reason goes back to the test
        print("ERR " + type(e).__name__ + ": " + str(e).replace("\n", " "))
    sys.stdout.flush()
