#!/usr/bin/python3
"""Writes and reads on-disk mail with python's own mailbox module, as a second
reader beside the importer.

  mail_trees.py make-maildir ROOT SPEC.json   a Maildir++ tree (mailbox.Maildir)
  mail_trees.py make-mbox FILE SPEC.json      one mbox file (mailbox.mbox)
  mail_trees.py read-maildir ROOT             one JSON line per message
  mail_trees.py read-mbox FILE                one JSON line per message
  mail_trees.py postmark-dates FILE           one line per postmark line of FILE

SPEC: {"folders": {"INBOX": [msg, ...], "Sent": [...]}} for a maildir, a list
of msg for an mbox; msg: {"body": text (latin-1 bytes), "flags": letters,
"date": unix seconds, "sub": "new"|"cur", "sender": text}.
"""
import datetime
import hashlib
import json
import mailbox
import os
import sys


def body_bytes(msg):
    return msg["body"].encode("latin-1")


def make_maildir(root, spec):
    md = mailbox.Maildir(root, factory=None, create=True)
    for folder, messages in spec["folders"].items():
        box = md if folder == "INBOX" else md.add_folder(folder)
        for m in messages:
            mm = mailbox.MaildirMessage(body_bytes(m))
            mm.set_subdir(m.get("sub", "cur"))
            if m.get("flags"):
                mm.set_flags(m["flags"])
            key = box.add(mm)
            path = os.path.join(box._path, box._lookup(key))
            # The unique name starts with the time it was written; the file's
            # time is set to the same second, as a delivery leaves them.
            t = int(key.split(".")[0])
            os.utime(path, (t, t))


def make_mbox(path, spec):
    box = mailbox.mbox(path, create=True)
    box.lock()
    for m in spec:
        mm = mailbox.mboxMessage(body_bytes(m))
        mm.set_from(m.get("sender", "MAILER-DAEMON"), datetime.datetime.fromtimestamp(
            m["date"], datetime.timezone.utc).timetuple())
        if m.get("flags"):
            mm.set_flags(m["flags"])
        box.add(mm)
    box.flush()
    box.unlock()
    box.close()


IMAP = {"D": "\\Draft", "F": "\\Flagged", "P": "$Forwarded", "R": "\\Answered", "S": "\\Seen", "T": "\\Deleted"}
MBOX = {"R": "\\Seen", "A": "\\Answered", "D": "\\Deleted", "F": "\\Flagged"}


def read_maildir(root):
    md = mailbox.Maildir(root, factory=None, create=False)
    folders = [("INBOX", md)] + [(name, md.get_folder(name)) for name in sorted(md.list_folders())]
    for name, box in folders:
        for key in sorted(box.keys()):
            data = box.get_bytes(key)
            msg = box.get_message(key)
            flags = sorted(IMAP[f] for f in msg.get_flags() if f in IMAP)
            print(json.dumps({"folder": name, "key": key, "sha": hashlib.sha256(data).hexdigest(),
                              "size": len(data), "flags": flags, "date": int(msg.get_date()),
                              "subdir": msg.get_subdir()}))


def postmark_date(line):
    # "From sender Mon Jan  1 00:00:00 2001": the five words after the sender,
    # days past the end of a month carried into the next one.
    if not line.startswith("From "):
        return None
    rest = line[5:]
    cut = next((i for i, c in enumerate(rest) if c.isspace()), None)
    if cut is None:
        return None
    words = rest[cut:].split()
    months = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]
    try:
        month = months.index(words[1].lower()) + 1
        day = int(words[2])
        parts = [int(p) for p in words[3].split(":")]
        year = int(words[4])
    except (IndexError, ValueError):
        return None
    if len(parts) == 2:
        parts.append(0)
    if not (1 <= day <= 31 and len(parts) == 3 and 0 <= parts[0] <= 23 and 0 <= parts[1] <= 59
            and 0 <= parts[2] <= 60 and 1000 <= year <= 9999):
        return None
    start = datetime.datetime(year, month, 1, tzinfo=datetime.timezone.utc)
    moment = start + datetime.timedelta(days=day - 1, hours=parts[0], minutes=parts[1], seconds=parts[2])
    return int(moment.timestamp())


def read_mbox(path):
    box = mailbox.mbox(path, create=False)
    for key in box.keys():
        data = box.get_bytes(key)
        msg = box.get_message(key)
        flags = sorted(MBOX[f] for f in msg.get_flags() if f in MBOX)
        print(json.dumps({"sha": hashlib.sha256(data).hexdigest(), "size": len(data), "flags": flags,
                          "from": msg.get_from(), "date": postmark_date("From " + msg.get_from())}))


def postmark_dates(path):
    with open(path, encoding="latin-1") as f:
        for line in f:
            d = postmark_date(line.rstrip("\n"))
            print("none" if d is None else d)


def main():
    cmd = sys.argv[1]
    if cmd == "make-maildir":
        make_maildir(sys.argv[2], json.load(open(sys.argv[3])))
    elif cmd == "make-mbox":
        make_mbox(sys.argv[2], json.load(open(sys.argv[3])))
    elif cmd == "read-maildir":
        read_maildir(sys.argv[2])
    elif cmd == "read-mbox":
        read_mbox(sys.argv[2])
    elif cmd == "postmark-dates":
        postmark_dates(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
