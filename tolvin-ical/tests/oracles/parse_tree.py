# The component trees python3-icalendar and python3-vobject read from each
# document, or null when the library refuses it.
#
# stdin: a JSON list of documents (text). stdout: a JSON list, per document
# {"icalendar": [tree, ...] | null, "vobject": [tree, ...] | null}, a tree
# being {"name", "props": [names, upper case, "GROUP." prefixed], "children"}.
# icalendar keeps document order; vobject files a component's contents by
# name, so its children come grouped by name (stable within a name).
import json
import sys

import icalendar
import vobject


def ical_tree(c):
    props = [name.upper() for name, _ in c.property_items(recursive=False, sorted=False)
             if name not in ("BEGIN", "END")]
    return {"name": c.name.upper(), "props": props, "children": [ical_tree(s) for s in c.subcomponents]}


def vobject_tree(c):
    props, children = [], []
    for ch in c.getChildren():
        if isinstance(ch, vobject.base.Component):
            children.append(vobject_tree(ch))
        else:
            name = ch.name.upper()
            props.append((ch.group.upper() + "." + name) if ch.group else name)
    return {"name": c.name.upper(), "props": props, "children": children}


def with_icalendar(text):
    try:
        roots = icalendar.Calendar.from_ical(text, multiple=True)
    except Exception:
        return None
    return [ical_tree(r) for r in roots] or None


def with_vobject(text):
    try:
        roots = list(vobject.readComponents(text, validate=False, transform=False))
    except Exception:
        return None
    return [vobject_tree(r) for r in roots] or None


docs = json.load(sys.stdin)
json.dump([{"icalendar": with_icalendar(d), "vobject": with_vobject(d)} for d in docs], sys.stdout)
