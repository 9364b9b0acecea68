#!/usr/bin/python3
"""Writes a calendar tree (python3-icalendar) and a contact tree
(python3-vobject) the way an export from another server lays them out: one
collection per sub-directory, several cards per .vcf file. Prints a JSON
manifest of what each file holds, read back by these libraries.

usage: dav_trees.py calendars|contacts DIR
"""
import datetime
import json
import os
import sys

import icalendar
import vobject


def event(uid, summary, start, rrule=None, recurrence_id=None):
    ev = icalendar.Event()
    ev.add("uid", uid)
    ev.add("summary", summary)
    ev.add("dtstamp", datetime.datetime(2024, 1, 1, 9, 0, 0, tzinfo=datetime.timezone.utc))
    ev.add("dtstart", start)
    ev.add("dtend", start + datetime.timedelta(hours=1))
    if rrule:
        ev.add("rrule", rrule)
    if recurrence_id:
        ev.add("recurrence-id", recurrence_id)
    return ev


def calendar(*events):
    cal = icalendar.Calendar()
    cal.add("prodid", "-//tolvin tests//dav trees//EN")
    cal.add("version", "2.0")
    for ev in events:
        cal.add_component(ev)
    return cal.to_ical()


def uids_of(data):
    cal = icalendar.Calendar.from_ical(data)
    return sorted({str(c.get("uid")) for c in cal.walk() if c.get("uid") is not None})


def card(uid, name):
    c = vobject.vCard()
    c.add("fn").value = name
    c.add("n").value = vobject.vcard.Name(family=name.split()[-1], given=name.split()[0])
    c.add("email").value = name.split()[0].lower() + "@legacy.example"
    c.add("uid").value = uid
    return c.serialize().encode("utf-8")


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def calendars(root):
    t = datetime.datetime(2024, 3, 4, 10, 0, 0, tzinfo=datetime.timezone.utc)
    files = {
        "standup.ics": calendar(event("standup-1@legacy", "Stand-up", t)),
        "dentist.ics": calendar(event("dentist-7@legacy", "Dentist \u00e9t\u00e9", t + datetime.timedelta(days=2))),
        "Work/review.ics": calendar(
            event("review-3@legacy", "Review", t, rrule={"freq": "weekly", "count": 5}),
            event("review-3@legacy", "Review (moved)", t + datetime.timedelta(days=7, hours=2),
                  recurrence_id=t + datetime.timedelta(days=7)),
            event("review-3@legacy", "Review (late)", t + datetime.timedelta(days=14, hours=3),
                  recurrence_id=t + datetime.timedelta(days=14))),
        "Work/offsite.ics": calendar(event("offsite-9@legacy", "Offsite", t + datetime.timedelta(days=30))),
        "Home/birthday.ics": calendar(event("birthday-2@legacy", "Birthday", t + datetime.timedelta(days=60))),
        "Home/two.ics": calendar(event("two-a@legacy", "A", t), event("two-b@legacy", "B", t)),
        "Broken/only.ics": calendar(event("x@legacy", "X", t), event("y@legacy", "Y", t)),
        "notes.txt": b"not a calendar\n",
        ".hidden.ics": calendar(event("hidden@legacy", "Hidden", t)),
    }
    manifest = []
    for rel, data in files.items():
        write(root, rel, data)
        if rel.endswith(".ics") and not rel.startswith("."):
            collection = rel.split("/")[0] if "/" in rel else "personal"
            manifest.append({"file": rel, "collection": collection, "uids": uids_of(data),
                             "objects": [data.decode("utf-8")]})
    return manifest


def contacts(root):
    people = [card("c-ada@legacy", "Ada Lovelace"), card("c-alan@legacy", "Alan Turing"),
              card("c-grace@legacy", "Grace Hopper")]
    friends = [card("f-kurt@legacy", "Kurt Goedel"), card("f-dup@legacy", "Emmy Noether"),
               card("f-dup@legacy", "Emmy Noether-Second")]
    files = {
        "people.vcf": (people, people[0] + b"\r\n" + people[1] + b"\r\n\r\n" + people[2]),
        "Friends/friends.vcf": (friends, b"\r\n".join(friends)),
    }
    manifest = []
    for rel, (cards, data) in files.items():
        write(root, rel, data)
        read = [c.uid.value for c in vobject.readComponents(data.decode("utf-8"))]
        collection = rel.split("/")[0] if "/" in rel else "contacts"
        manifest.append({"file": rel, "collection": collection, "uids": read,
                         "objects": [c.decode("utf-8") for c in cards]})
    return manifest


kind, root = sys.argv[1], sys.argv[2]
print(json.dumps(calendars(root) if kind == "calendars" else contacts(root)))
