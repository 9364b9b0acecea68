#!/usr/bin/python3
"""Checks a DKIM signature with python3-dkim, an independent verifier.

usage: dkim_verify.py MESSAGE key TXT_FILE     (the key record handed over)
       dkim_verify.py MESSAGE dns SERVER_IP    (the key record looked up with
                                                dnslib at SERVER_IP port 53)
Prints "pass" or "fail" and the verifier's reason; status 0 on pass, 1 on fail.
"""
import sys

import dkim


def main():
    message = open(sys.argv[1], "rb").read()
    mode = sys.argv[2]
    if mode == "key":
        txt = open(sys.argv[3], "rb").read()

        def dnsfunc(name, timeout=5):
            return txt
    else:
        from dnslib import DNSRecord, QTYPE
        server = sys.argv[3]

        def dnsfunc(name, timeout=5):
            qname = name.decode() if isinstance(name, bytes) else name
            q = DNSRecord.question(qname.rstrip("."), "TXT")
            answer = DNSRecord.parse(q.send(server, 53, timeout=5))
            for rr in answer.rr:
                if rr.rtype == QTYPE.TXT:
                    return b"".join(rr.rdata.data)
            return b""

    d = dkim.DKIM(message)
    try:
        ok = d.verify(dnsfunc=dnsfunc)
    except dkim.DKIMException as e:
        print("fail", e)
        return 1
    print("pass" if ok else "fail")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
