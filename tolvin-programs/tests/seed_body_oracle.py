#!/usr/bin/env python3
# Generated seed messages computed on their own: for each "a m size" line of
# standard input, the message's bytes in hex on one line of standard output.
import sys

M = (1 << 64) - 1


def body(a, m, size):
    head = (f"From: sender{m}@example.net\r\n"
            f"To: user{a}@loadtest.local\r\n"
            f"Subject: seed {a}/{m}\r\n"
            f"Message-ID: <{a}.{m}@tolvin-seed>\r\n"
            "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n")
    out = bytearray(head.encode())
    if len(out) >= size:
        return bytes(out)
    x = ((m + 1) ^ ((a * 0x9E3779B97F4A7C15) & M)) & M
    while len(out) < size:
        x ^= x >> 12
        x ^= (x << 25) & M
        x ^= x >> 27
        out += b"%016x " % ((x * 0x2545F4914F6CDD1D) & M)
        if len(out) % 76 < 20:
            out += b"\r\n"
    return bytes(out)


for line in sys.stdin:
    if line.strip():
        a, m, size = (int(v) for v in line.split())
        print(body(a, m, size).hex())
