#!/usr/bin/python3
"""Theme colours through Python's json module.

stdin: a JSON document whose "theme" and "style" objects hold colours as
arrays of four numbers. stdout, two lines:
  1. every colour member as Python read it, "object.name=r,g,b,a" joined by
     ";" in sorted order (numbers must be whole and within 0..255, else the
     script fails);
  2. the same document written back by json.dumps with the keys in reverse
     order, the "theme" colours as integers and the "style" colours as floats
     (12 becomes 12.0), so the reader meets another writer's spelling.
"""
import json
import sys

doc = json.load(sys.stdin)
seen = []
out = {}
for section in ("theme", "style"):
    members = doc[section]
    written = {}
    for name in sorted(members, reverse=True):
        value = members[name]
        if not isinstance(value, list) or len(value) != 4:
            sys.exit("%s.%s is not four numbers: %r" % (section, name, value))
        for v in value:
            if not isinstance(v, (int, float)) or v != int(v) or not 0 <= v <= 255:
                sys.exit("%s.%s has %r" % (section, name, v))
        seen.append("%s.%s=%s" % (section, name, ",".join(str(int(v)) for v in value)))
        written[name] = [float(v) for v in value] if section == "style" else [int(v) for v in value]
    out[section] = written
print(";".join(sorted(seen)))
print(json.dumps(out))
