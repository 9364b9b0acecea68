#!/usr/bin/env python3
"""A DNS server for DS lookups in tests, on ADDRESS port 53 over UDP and TCP.

usage: ds_dns.py ADDRESS RECORDS   (prints "ready" once it listens)

RECORDS is read again for every query; each line is "NAME<TAB>HEX", HEX the
record data of one DS of NAME. A name whose first label is "servfail",
"refused" or "silent" answers SERVFAIL, REFUSED or nothing at all; one
whose first label is "tc" answers TC=1 over UDP and its records over TCP.
Names with records answer them, other names NXDOMAIN.
"""
import sys

from dnslib import QTYPE, RCODE, RD, RR, DNSRecord

from dns_loop import serve_forever

address, records_path = sys.argv[1], sys.argv[2]


def records_of(name):
    out = []
    with open(records_path) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            owner, data = line.split("\t", 1)
            if owner.rstrip(".").lower() == name.rstrip(".").lower():
                out.append(bytes.fromhex(data))
    return out


def answer(data, proto):
    req = DNSRecord.parse(data)
    name = str(req.q.qname)
    first = name.split(".", 1)[0].lower()
    rep = req.reply()
    if first == "silent":
        return None
    if first == "servfail":
        rep.header.rcode = RCODE.SERVFAIL
        return rep.pack()
    if first == "refused":
        rep.header.rcode = RCODE.REFUSED
        return rep.pack()
    if first == "tc" and proto == "udp":
        rep.header.tc = 1
        return rep.pack()
    found = records_of(name)
    if not found:
        rep.header.rcode = RCODE.NXDOMAIN
    for rdata in found:
        rep.add_answer(RR(name, QTYPE.DS, rdata=RD(rdata), ttl=60))
    return rep.pack()


serve_forever(address, 53, answer)
