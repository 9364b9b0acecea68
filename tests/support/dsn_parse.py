#!/usr/bin/python3
"""Reads a delivery status notification with Python's email package, apart
from the code that built it, and prints its structure as JSON.

usage: dsn_parse.py MESSAGE_FILE
"""
import email
import email.utils
import json
import sys

raw = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(raw)
out = {
    "defects": [type(d).__name__ for d in msg.defects],
    "from": msg["From"],
    "to": msg["To"],
    "subject": msg["Subject"],
    "message_id": msg["Message-ID"],
    "auto_submitted": msg["Auto-Submitted"],
    "date": int(email.utils.parsedate_to_datetime(msg["Date"]).timestamp()),
    "content_type": msg.get_content_type(),
    "report_type": msg.get_param("report-type"),
    "boundary": msg.get_boundary(),
    "parts": [],
}
for part in msg.get_payload():
    p = {"content_type": part.get_content_type(), "defects": [type(d).__name__ for d in part.defects]}
    if p["content_type"] == "text/plain":
        p["text"] = part.get_payload(decode=True).decode("utf-8")
    elif p["content_type"] == "message/delivery-status":
        blocks = part.get_payload()
        p["per_message"] = dict(blocks[0].items())
        p["recipients"] = [dict(b.items()) for b in blocks[1:]]
    elif p["content_type"] == "text/rfc822-headers":
        p["text"] = part.get_payload()
    out["parts"].append(p)
print(json.dumps(out))
