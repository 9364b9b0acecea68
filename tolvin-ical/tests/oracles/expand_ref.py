# Occurrence starts of every series of each document by the reference.
# stdin: JSON list of {"text", "from", "to"} (instants); stdout: JSON list,
# per document the list of series, each {"uid", "starts"} or {"uid", "error"}.
import json
import sys

import icalendar

import calref

out = []
for req in json.load(sys.stdin):
    doc = []
    for cal in icalendar.Calendar.from_ical(req["text"], multiple=True):
        for main, overrides in calref.series(cal):
            uid = str(main.get("UID", ""))
            try:
                occ = calref.occurrences(main, overrides, req["from"], req["to"])
                doc.append({"uid": uid, "starts": [s for _, s, _ in occ]})
            except Exception as e:
                doc.append({"uid": uid, "error": repr(e)})
    out.append(doc)
json.dump(out, sys.stdout)
