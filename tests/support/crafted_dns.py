#!/usr/bin/env python3
"""A DNS server for tests that answers each zone in one crafted way, over UDP
and TCP on 127.0.0.1, and logs every query it gets ("udp <name>" lines).

usage: crafted_dns.py PORT LOGFILE   (prints "ready" once it listens)
"""
import sys
import threading

from dnslib import A, CNAME, QTYPE, RCODE, RR, DNSRecord

from dns_loop import serve_forever

port = int(sys.argv[1])
log = open(sys.argv[2], "a", buffering=1)
lock = threading.Lock()


def a(rep, name, ip):
    rep.add_answer(RR(name, QTYPE.A, rdata=A(ip), ttl=60))


def answer(data, proto):
    req = DNSRecord.parse(data)
    name = str(req.q.qname)
    low = name.lower()
    with lock:
        log.write("%s %s\n" % (proto, low))
    rep = req.reply()
    zone = low.split(".", low.count(".") - 2)[-1] if low.count(".") >= 2 else low
    if zone == "servfail.test.":
        rep.header.rcode = RCODE.SERVFAIL
    elif zone == "refused.test.":
        rep.header.rcode = RCODE.REFUSED
    elif zone == "silent.test.":
        return None
    elif zone == "listed.test.":
        a(rep, name, "127.0.0.2")
    elif zone == "double.test.":
        a(rep, name, "127.0.0.2")
        a(rep, name, "127.0.0.4")
    elif zone == "mixed.test.":
        a(rep, name, "127.0.0.2")
        a(rep, name, "10.0.0.1")
    elif zone == "refusing.test.":
        a(rep, name, "127.255.255.254")
    elif zone == "cname.test.":
        rep.add_answer(RR(name, QTYPE.CNAME, rdata=CNAME("elsewhere.example."), ttl=60))
    elif zone == "tc.test.":
        if proto == "udp":
            rep.header.tc = 1
        else:
            a(rep, name, "127.0.0.3")
    elif zone == "wrongid.test.":
        rep.header.id = (req.header.id + 1) & 0xFFFF
        a(rep, name, "127.0.0.2")
    elif zone == "nodata.test.":
        pass
    else:
        rep.header.rcode = RCODE.NXDOMAIN
    return rep.pack()


serve_forever("127.0.0.1", port, answer)
