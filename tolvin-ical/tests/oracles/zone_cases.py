# Readings of a real zone and their instants by zoneinfo (fold=0: a reading
# in a repeated hour is the first of its two instants; one in a skipped hour
# keeps the offset before the transition, as PEP 495 says).
#
# stdin: JSON {"zone", "from", "to" (ISO dates), "random", "seed", "rdate"}
# stdout: JSON {"transitions", "vtimezone" (RDATE form, when asked), "cases": [[wall, instant], ...]}
# Seconds are counted from 1970-01-01T00:00:00 (a wall reading as if UTC).
import datetime
import json
import random
import sys
from zoneinfo import ZoneInfo

req = json.load(sys.stdin)
zone = ZoneInfo(req["zone"])
EPOCH = datetime.datetime(1970, 1, 1)
UTC = datetime.timezone.utc


def secs(d):
    return int((d - EPOCH).total_seconds())


def offset_at(instant):
    return int(datetime.datetime.fromtimestamp(instant, UTC).astimezone(zone).utcoffset().total_seconds())


def instant_of(wall):
    local = (EPOCH + datetime.timedelta(seconds=wall)).replace(tzinfo=zone, fold=0)
    return wall - int(local.utcoffset().total_seconds())


lo = secs(datetime.datetime.fromisoformat(req["from"]))
hi = secs(datetime.datetime.fromisoformat(req["to"]))

# Transitions by a daily scan and bisection to the second.
transitions = []
t, prev = lo - 86400 * 2, offset_at(lo - 86400 * 2)
while t < hi + 86400 * 2:
    nxt = t + 86400
    off = offset_at(nxt)
    if off != prev:
        a, b = t, nxt
        while b - a > 1:
            m = (a + b) // 2
            if offset_at(m) == prev:
                a = m
            else:
                b = m
        transitions.append((b, prev, off))
        prev = off
    t = nxt

walls = set()
for at, before, after in transitions:
    for base in (at + before, at + after):
        for d in (-3600, -1, 0, 1, 3600):
            walls.add(base + d)
rng = random.Random(req["seed"])
for _ in range(req["random"]):
    walls.add(rng.randrange(lo, hi))
walls = sorted(w for w in walls if lo <= w < hi)

out = {"transitions": [[a, b, c] for a, b, c in transitions],
       "cases": [[w, instant_of(w)] for w in walls]}

if req.get("rdate"):
    def stamp(wall):
        return (EPOCH + datetime.timedelta(seconds=wall)).strftime("%Y%m%dT%H%M%S")

    def offset_text(o):
        sign = "-" if o < 0 else "+"
        o = abs(o)
        text = "%s%02d%02d" % (sign, o // 3600, (o % 3600) // 60)
        return text + ("%02d" % (o % 60) if o % 60 else "")

    start = offset_at(lo - 86400 * 2)
    groups = {}
    for at, before, after in transitions:
        groups.setdefault((before, after), []).append(stamp(at + before))
    lines = ["BEGIN:VTIMEZONE", "TZID:" + req["zone"],
             "BEGIN:STANDARD", "DTSTART:19000101T000000",
             "TZOFFSETFROM:" + offset_text(start), "TZOFFSETTO:" + offset_text(start), "END:STANDARD"]
    for (before, after), stamps in groups.items():
        lines += ["BEGIN:" + ("DAYLIGHT" if after > before else "STANDARD"), "DTSTART:" + stamps[0]]
        for i in range(1, len(stamps), 20):
            lines.append("RDATE:" + ",".join(stamps[i:i + 20]))
        lines += ["TZOFFSETFROM:" + offset_text(before), "TZOFFSETTO:" + offset_text(after),
                  "END:" + ("DAYLIGHT" if after > before else "STANDARD")]
    lines.append("END:VTIMEZONE")
    out["vtimezone"] = "\r\n".join(lines) + "\r\n"

json.dump(out, sys.stdout)
