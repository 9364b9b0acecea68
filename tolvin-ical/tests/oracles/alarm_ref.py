# A generated corpus of calendar objects and, for each, the reference's next
# e-mail alarm firing after `now` (see calref.next_firing).
# stdin: JSON {"seed", "count", "now"}; stdout: JSON list of {"text", "expected"}.
import datetime
import json
import random
import sys
from zoneinfo import ZoneInfo

from dateutil import rrule as du

import calref

ZONES = {
    "America/New_York": [
        ("DAYLIGHT", "19870405T020000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z", "-0500", "-0400"),
        ("STANDARD", "19671029T020000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z", "-0400", "-0500"),
        ("DAYLIGHT", "20070311T020000", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU", "-0500", "-0400"),
        ("STANDARD", "20071104T020000", "FREQ=YEARLY;BYMONTH=11;BYDAY=1SU", "-0400", "-0500"),
    ],
    "Europe/London": [
        ("DAYLIGHT", "19810329T010000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "+0000", "+0100"),
        ("STANDARD", "19961027T020000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU", "+0100", "+0000"),
    ],
    "Australia/Sydney": [
        ("STANDARD", "20080406T030000", "FREQ=YEARLY;BYMONTH=4;BYDAY=1SU", "+1100", "+1000"),
        ("DAYLIGHT", "20081005T020000", "FREQ=YEARLY;BYMONTH=10;BYDAY=1SU", "+1000", "+1100"),
    ],
}
DAYS = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"]


def vtimezone(tzid):
    lines = ["BEGIN:VTIMEZONE", "TZID:" + tzid]
    for kind, start, rule, frm, to in ZONES[tzid]:
        lines += ["BEGIN:" + kind, "DTSTART:" + start, "RRULE:" + rule, "TZOFFSETFROM:" + frm,
                  "TZOFFSETTO:" + to, "END:" + kind]
    return lines + ["END:VTIMEZONE"]


def stamp(d):
    return d.strftime("%Y%m%dT%H%M%S")


def rule_text(rng, freq):
    parts = ["FREQ=" + freq]
    if rng.random() < 0.3:
        parts.append("INTERVAL=%d" % rng.randint(2, 3))
    if freq == "WEEKLY" and rng.random() < 0.6:
        parts.append("BYDAY=" + ",".join(sorted(rng.sample(DAYS, rng.randint(1, 3)), key=DAYS.index)))
        if rng.random() < 0.3:
            parts.append("WKST=SU")
    elif freq == "MONTHLY":
        r = rng.random()
        if r < 0.3:
            parts.append("BYDAY=%d%s" % (rng.choice([1, 2, 3, -1]), rng.choice(DAYS)))
        elif r < 0.5:
            parts.append("BYMONTHDAY=" + ",".join(str(d) for d in sorted(rng.sample([1, 10, 15, 28, 31, -1], 2))))
        elif r < 0.65:
            parts.append("BYDAY=MO,TU,WE,TH,FR;BYSETPOS=%d" % rng.choice([1, -1, 2]))
    elif freq == "YEARLY" and rng.random() < 0.5:
        parts.append("BYMONTH=%d;BYDAY=%d%s" % (rng.randint(1, 12), rng.choice([1, 2, -1]), rng.choice(DAYS)))
    elif freq == "DAILY" and rng.random() < 0.2:
        parts.append("BYDAY=MO,TU,WE,TH,FR")
    return parts


def alarm(rng, email):
    action = "EMAIL" if email else rng.choice(["DISPLAY", "AUDIO"])
    lines = ["BEGIN:VALARM", "ACTION:" + action]
    r = rng.random()
    if r < 0.15:
        lines.append("TRIGGER;RELATED=END:" + rng.choice(["PT0S", "-PT5M", "PT10M"]))
    else:
        lines.append("TRIGGER:" + rng.choice(["-PT15M", "-PT1H", "-P1D", "PT0S", "-P2DT3H", "-PT30M"]))
    if rng.random() < 0.2:
        lines += ["REPEAT:%d" % rng.randint(1, 4), "DURATION:PT%dM" % rng.choice([5, 10, 15])]
    if email:
        lines += ["SUMMARY:reminder", "ATTENDEE:mailto:someone@example.com"]
    return lines + ["END:VALARM"]


def document(rng, now):
    tzid = rng.choice([None, "Z", "America/New_York", "Europe/London", "Australia/Sydney"])
    base = calref.EPOCH + datetime.timedelta(seconds=now)
    start = (base + datetime.timedelta(days=rng.randint(-3 * 365, 200))).replace(
        hour=rng.randint(0, 23), minute=rng.choice([0, 15, 30, 45]), second=0, microsecond=0)
    if tzid in (None, "Z"):
        dtstart = "DTSTART:" + stamp(start) + ("Z" if tzid else "")
    else:
        dtstart = "DTSTART;TZID=%s:%s" % (tzid, stamp(start))
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//tolvin tests//alarms//EN"]
    zoned = tzid not in (None, "Z")
    # A second zone for a DTEND or an EXDATE written elsewhere (a flight).
    other = rng.choice([z for z in ZONES if z != tzid]) if zoned else None
    if zoned:
        lines += vtimezone(tzid) + vtimezone(other)

    def wall_in(zone, instant):
        return datetime.datetime.fromtimestamp(instant, calref.UTC).astimezone(ZoneInfo(zone)).replace(tzinfo=None)
    uid = "gen-%d@example.com" % rng.randint(0, 10 ** 9)
    ev = ["BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20240101T000000Z", dtstart]
    hours = rng.choice([0, 1, 2, 3, 7])
    if hours and zoned and rng.random() < 0.2:
        end = calref.Zone(tzid).instant(start) + hours * 3600
        ev.append("DTEND;TZID=%s:%s" % (other, stamp(wall_in(other, end))))
    elif hours and rng.random() < 0.5:
        end = start + datetime.timedelta(hours=hours)
        ev.append(dtstart.replace("DTSTART", "DTEND").replace(stamp(start), stamp(end)))
    elif hours:
        ev.append("DURATION:" + rng.choice(["PT%dH" % hours, "P1DT%dH" % hours, "PT25H", "P1D"]))
    recurring = rng.random() < 0.75
    parts = []
    if recurring:
        freq = rng.choice(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"])
        parts = rule_text(rng, freq)
        r = rng.random()
        if r < 0.25:
            parts.append("COUNT=%d" % rng.randint(1, 40))
        elif r < 0.4:
            until = start + datetime.timedelta(days=rng.randint(10, 900))
            parts.append("UNTIL=" + stamp(until) + ("" if tzid is None else "Z"))
        ev.append("RRULE:" + ";".join(parts))
    ev += alarm(rng, rng.random() < 0.8) if rng.random() < 0.9 else []
    if rng.random() < 0.3:
        ev += alarm(rng, rng.random() < 0.5)
    overrides = []
    if recurring:
        dtstart_aware = start if tzid in (None, "Z") else start
        rule = du.rrulestr(";".join(parts), dtstart=dtstart_aware, ignoretz=True)
        near = rule.between(base - datetime.timedelta(days=30), base + datetime.timedelta(days=120), inc=True)
        if near and rng.random() < 0.4:
            x = rng.choice(near)
            if tzid in (None, "Z"):
                ev.append("EXDATE:" + stamp(x) + ("Z" if tzid else ""))
            elif rng.random() < 0.4:
                ev.append("EXDATE;TZID=%s:%s" % (other, stamp(wall_in(other, calref.Zone(tzid).instant(x)))))
            else:
                ev.append("EXDATE;TZID=%s:%s" % (tzid, stamp(x)))
        if near and rng.random() < 0.3:
            x = rng.choice(near)
            moved = x + datetime.timedelta(hours=rng.choice([-5, 2, 26]))
            if tzid in (None, "Z"):
                rid = "RECURRENCE-ID:" + stamp(x) + ("Z" if tzid else "")
                own = "DTSTART:" + stamp(moved) + ("Z" if tzid else "")
            else:
                rid = "RECURRENCE-ID;TZID=%s:%s" % (tzid, stamp(x))
                own = "DTSTART;TZID=%s:%s" % (tzid, stamp(moved))
            overrides = ["BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20240101T000000Z", rid, own]
            overrides += alarm(rng, True) if rng.random() < 0.7 else []
            overrides.append("END:VEVENT")
    ev.append("END:VEVENT")
    return "\r\n".join(lines + ev + overrides + ["END:VCALENDAR"]) + "\r\n"


req = json.load(sys.stdin)
rng = random.Random(req["seed"])
out = []
for _ in range(req["count"]):
    text = document(rng, req["now"])
    out.append({"text": text, "expected": calref.next_firing(text, req["now"])})
json.dump(out, sys.stdout)
