"""The reference answers for the feed comparison: for each feed file named, the entries
Debian's python3-feedparser finds, with their id, link and title, as one JSON object
keyed by path."""
import json
import sys

import feedparser

out = {}
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        d = feedparser.parse(f.read())
    out[path] = [{"id": e.get("id", ""), "link": e.get("link", ""), "title": e.get("title", "")} for e in d.entries]
json.dump(out, sys.stdout)
