# An independent reading of RFC 5545 recurrence and alarms for the tests:
# python3-icalendar parses the document, python3-dateutil expands RRULEs and
# zoneinfo (tzdata) turns local times into instants (fold=0: the first of two
# repeated instants, and the offset before a skipped hour). Only the raw
# values are taken from icalendar, so its own time-zone handling plays no part.
import datetime
import re
from zoneinfo import ZoneInfo

import icalendar
import icalendar.prop
from dateutil import rrule as du

# icalendar 4.0 reads one ordinal digit in a BYDAY item (so 20MO or -53SU are
# dropped from the component); RFC 5545 allows up to 53.
icalendar.prop.WEEKDAY_RULE = re.compile(r"(?P<signal>[+-]?)(?P<relative>[\d]{0,2})(?P<weekday>[\w]{2})$")

EPOCH = datetime.datetime(1970, 1, 1)
UTC = datetime.timezone.utc
DAY = 86400
REACH = 366 * DAY
HORIZON = 400 * DAY


def raw(prop):
    v = prop.to_ical()
    return v.decode() if isinstance(v, bytes) else v


def props(comp, name):
    v = comp.get(name)
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def parse_stamp(text):
    """(naive datetime, utc flag, date_only flag)."""
    t = text.strip()
    utc = t.endswith("Z")
    if utc:
        t = t[:-1]
    if "T" in t:
        return datetime.datetime.strptime(t, "%Y%m%dT%H%M%S"), utc, False
    return datetime.datetime.strptime(t, "%Y%m%d"), utc, True


def secs(naive):
    return int((naive - EPOCH).total_seconds())


class Zone:
    """Wall-clock datetimes of one TZID (or floating / UTC) to instants."""

    def __init__(self, tzid):
        self.tz = ZoneInfo(tzid) if tzid else None

    def instant(self, naive):
        if self.tz is None:
            return secs(naive)
        off = naive.replace(tzinfo=self.tz, fold=0).utcoffset()
        return secs(naive) - int(off.total_seconds())


def tzid_of(prop):
    p = prop.params.get("TZID")
    return p.strip() if p else None


def parse_duration(text):
    """Seconds of an RFC 5545 duration, or None."""
    parts = duration_parts(text)
    return None if parts is None else parts[0] * DAY + parts[1]


def duration_parts(text):
    """(nominal days, exact seconds) of an RFC 5545 duration, or None."""
    t = text.strip()
    sign = 1
    if t[:1] in "+-":
        sign = -1 if t[0] == "-" else 1
        t = t[1:]
    if not t.startswith("P") or len(t) < 2:
        return None
    total, days, num, in_time, seen = 0, 0, "", False, False
    for ch in t[1:]:
        if ch.isdigit():
            num += ch
        elif ch == "T":
            in_time, num = True, ""
        else:
            units = {"W": 7, "D": 1} if not in_time else {"H": 3600, "M": 60, "S": 1}
            if ch not in units or not num:
                return None
            if in_time:
                total += int(num) * units[ch]
            else:
                days += int(num) * units[ch]
            num, seen = "", True
    return (sign * days, sign * total) if seen and not num else None


class Event:
    """A DTEND gives every occurrence the exact length of the first one,
    whatever zone it is written in; a DURATION its days on the calendar and
    its hours, minutes and seconds exactly (RFC 5545 3.3.6, 3.8.5.3)."""

    def __init__(self, comp):
        self.comp = comp
        start = comp["DTSTART"]
        self.tzid = None if raw(start).endswith("Z") else tzid_of(start)
        self.zone = Zone(self.tzid)
        self.start, _, self.date_only = parse_stamp(raw(start))
        self.days, self.exact = 0, 0
        if "DTEND" in comp:
            end = comp["DTEND"]
            when, utc, end_date = parse_stamp(raw(end))
            if self.date_only and end_date:
                self.days = max(0, (when - self.start).days)
            else:
                end_zone = Zone(None if utc else (tzid_of(end) or self.tzid))
                self.exact = max(0, end_zone.instant(when) - self.zone.instant(self.start))
        elif "DURATION" in comp:
            days, exact = duration_parts(raw(comp["DURATION"]))
            if days >= 0 and exact >= 0:
                self.days, self.exact = days, exact
        elif self.date_only:
            self.days = 1
        self.duration = self.days * DAY + self.exact

    def span(self, wall):
        """(start, end) instants of an occurrence at a wall-clock reading."""
        s = self.zone.instant(wall)
        e = self.zone.instant(wall + datetime.timedelta(days=self.days)) + self.exact
        return s, max(s, e)

    def readings(self, lo, hi):
        """Wall-clock readings of the series' rule and dates, EXDATEs removed."""
        rules = props(self.comp, "RRULE")
        if rules:
            # Every reading whose instant can fall within [lo, hi], with a day's slack for the zone.
            a = EPOCH + datetime.timedelta(seconds=lo - 2 * DAY)
            b = EPOCH + datetime.timedelta(seconds=hi + 2 * DAY)
            if self.zone.tz is None:
                rule = du.rrulestr(raw(rules[0]), dtstart=self.start, ignoretz=True)
                readings = rule.between(a, b, inc=True)
            else:
                # Aware, so that an UNTIL in UTC bounds the instants.
                rule = du.rrulestr(raw(rules[0]), dtstart=self.start.replace(tzinfo=self.zone.tz))
                readings = [r.replace(tzinfo=None)
                            for r in rule.between(a.replace(tzinfo=UTC), b.replace(tzinfo=UTC), inc=True)]
        else:
            readings = [self.start]
        for p in props(self.comp, "RDATE"):
            for piece in raw(p).split(","):
                readings.append(parse_stamp(piece)[0])
        exdates = []
        for p in props(self.comp, "EXDATE"):
            own = tzid_of(p)
            for piece in raw(p).split(","):
                when, utc, date_only = parse_stamp(piece)
                if own and own != self.tzid and not utc and not date_only:
                    # An EXDATE in another zone names its instant.
                    when = datetime.datetime.utcfromtimestamp(Zone(own).instant(when))
                    utc = True
                exdates.append((when, utc, date_only))
        out = []
        for r in sorted(set(readings)):
            drop = False
            for when, utc, date_only in exdates:
                if date_only:
                    drop = drop or when.date() == r.date()
                elif utc:
                    drop = drop or secs(when) == self.zone.instant(r)
                else:
                    drop = drop or when == r
            if not drop:
                out.append(r)
        return out


def series(cal):
    """(main, overrides) per series, in document order (UID grouping)."""
    events = [c for c in cal.subcomponents if c.name == "VEVENT"]
    mains, overrides = {}, {}
    for e in events:
        uid = str(e.get("UID", "")).strip()
        if not uid:
            continue
        if "RECURRENCE-ID" in e:
            overrides.setdefault(uid, []).append(e)
        else:
            mains.setdefault(uid, e)
    out = []
    for e in events:
        uid = str(e.get("UID", "")).strip()
        if uid and uid in mains:
            if "RECURRENCE-ID" in e:
                continue
            out.append((e, overrides.get(uid, []) if mains[uid] is e else []))
        else:
            out.append((e, []))
    return out


def occurrences(main, overrides, lo, hi):
    """(component, start, end) of the series whose start lies in [lo, hi]."""
    ev = Event(main)
    replaced = [parse_stamp(raw(o["RECURRENCE-ID"])) for o in overrides]
    out = []
    for o in overrides:
        oe = Event(o)
        s, e = oe.span(oe.start)
        if lo <= s <= hi:
            out.append((o, s, e))
    for r in ev.readings(lo, hi):
        s, e = ev.span(r)
        hit = False
        for when, utc, date_only in replaced:
            if date_only:
                hit = hit or when.date() == r.date()
            elif utc:
                hit = hit or secs(when) == s
            else:
                hit = hit or when == r
        if not hit and lo <= s <= hi:
            out.append((main, s, e))
    return sorted(out, key=lambda x: (x[1], x[2]))


def email_alarms(comp):
    alarms = [c for c in comp.subcomponents if c.name == "VALARM"][:32]
    return [a for a in alarms if str(a.get("ACTION", "")).strip().upper() == "EMAIL"]


def firings(alarm, trigger):
    out = [trigger]
    repeat = alarm.get("REPEAT")
    interval = parse_duration(raw(alarm["DURATION"])) if "DURATION" in alarm else None
    if repeat is not None and interval and interval >= 1:
        out += [trigger + k * interval for k in range(1, min(int(repeat), 24) + 1)]
    return out


def next_firing(text, now):
    """The earliest EMAIL firing in [now + 1, now + 400 days), else the
    horizon when some component has an EMAIL alarm, else None."""
    start, end = now + 1, now + HORIZON
    best = None
    cals = icalendar.Calendar.from_ical(text, multiple=True)
    for cal in cals:
        for main, overrides in series(cal):
            for a in email_alarms(main):
                t = a["TRIGGER"]
                if t.params.get("VALUE", "").upper() == "DATE-TIME":
                    when, utc, date_only = parse_stamp(raw(t))
                    if utc and not date_only:
                        for f in firings(a, secs(when)):
                            if start <= f < end and (best is None or f < best):
                                best = f
            for comp, s, e in occurrences(main, overrides, start - REACH, end + REACH):
                for a in email_alarms(comp):
                    t = a["TRIGGER"]
                    if t.params.get("VALUE", "").upper() == "DATE-TIME":
                        continue
                    offset = parse_duration(raw(t))
                    base = e if t.params.get("RELATED", "").upper() == "END" else s
                    trig = base + offset
                    if abs(trig - s) > REACH:
                        continue
                    for f in firings(a, trig):
                        if start <= f < end and (best is None or f < best):
                            best = f
    if best is not None:
        return best
    for cal in cals:
        for child in cal.subcomponents:
            if email_alarms(child):
                return end
    return None
