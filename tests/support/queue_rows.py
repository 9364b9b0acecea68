#!/usr/bin/python3
"""Decodes outbound queue rows with Python's struct module, apart from the
C++ codec, the way the platform's delivery runners read them.

Input (standard input): one row per line, "<key hex> <value hex>".
Output: one JSON object per row on standard output.
"""
import json
import struct
import sys

QUEUE = b"q\x00out\x00"
AUDIT = b"audit\x00"


def text(buf, at):
    (n,) = struct.unpack_from(">I", buf, at)
    at += 4
    if at + n > len(buf):
        raise ValueError("text runs past the end")
    return buf[at:at + n].decode("utf-8"), at + n


def entry(buf):
    if len(buf) < 5 or buf[0] != 1:
        raise ValueError("version")
    at = 1
    out = {}
    for name in ("qid", "accept_id", "tenant", "sender", "domain"):
        out[name], at = text(buf, at)
    (n,) = struct.unpack_from(">I", buf, at)
    at += 4
    rcpts = []
    for _ in range(n):
        r, at = text(buf, at)
        rcpts.append(r)
    out["rcpts"] = rcpts
    out["blob"] = buf[at:at + 32].hex()
    at += 32
    (out["size"],) = struct.unpack_from(">Q", buf, at)
    at += 8
    out["route"], at = text(buf, at)
    (out["attempts"], out["lease_until"]) = struct.unpack_from(">IQ", buf, at)
    at += 12
    out["lease_owner"], at = text(buf, at)
    out["relay"] = None
    if at < len(buf):
        if buf[at] != 2:
            raise ValueError("relay marker")
        out["relay"], at = text(buf, at + 1)
    return out


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    k, v = (bytes.fromhex(x) for x in line.split(" "))
    if k.startswith(QUEUE):
        (due,) = struct.unpack_from(">Q", k, len(QUEUE))
        row = {"row": "queued", "due": due, "key_qid": k[len(QUEUE) + 9:].decode(), "entry": entry(v)}
    elif k.startswith(AUDIT):
        if len(v) != 9:
            raise ValueError("ledger value")
        kind, when = struct.unpack(">BQ", v)
        row = {"row": "ledger", "accept_id": k[len(AUDIT):].decode(), "kind": kind, "time": when}
    else:
        row = {"row": "other", "key": k.hex()}
    print(json.dumps(row))
