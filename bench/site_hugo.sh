#!/bin/sh
# `zar compile` beside `hugo`, side by side in one run on the same text: N articles
# (Markdown text, a date and two tags each) as a project with one layout and a tree
# whose collection is faceted by tags, and the same articles as a hugo site
# (content/*.md with the same front matter and text, one minimal layout with a list
# and a single template, tag pages). The project is made as a person makes one: `zar
# init`, then the articles and the layout written. Three figures for zar:
# - first compile: a fresh copy of that project, opened once by `zar info` before the
#   timer starts (the first command in a folder provisions the plugin set included
#   beside the executable, once per project), then timed: its first compile, which
#   also scans the project for its index. Each round opens its own copy, since the
#   provisioned state remembers the stored archives by where they lie.
# - first open and first compile: a fresh copy never opened, so the timed compile
#   also provisions the included set;
# - a second compile of the first copy with nothing changed.
# hugo starts without an output folder, then builds again with nothing changed.
# Rounds interleave zar and hugo, and every figure is the median of the rounds.
#
# Usage: bench/site_hugo.sh [build-dir] [articles] [rounds]     defaults build 1000 5
set -eu
build=${1:-build}
articles=${2:-1000}
rounds=${3:-5}
zar=$(cd "$build/bin" && pwd)/zar
hugo=$(command -v hugo || true)
[ -n "$hugo" ] || { echo "missing: hugo (apt install hugo)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing: /usr/bin/time (apt install time)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zar-site-hugo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

mkdir "$work/project"
(cd "$work/project" && "$zar" init >/dev/null)
python3 - "$work/project" "$work/hugo" "$articles" <<'PY'
import json, os, sys
root, site, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
TEMPLATE = """<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title></title>
  <link rel="stylesheet" href="site.css">
</head>
<body>
  <nav><a data-each="menu" href="#">Page</a></nav>
  <header data-slot="hero"></header>
  <main data-slot="body"></main>
  <p data-slot="caption"></p>
</body>
</html>
"""
LAYOUT = {"title": "Bench", "kind": "html",
          "slots": [{"id": "hero", "type": "file"}, {"id": "body", "type": "file"}, {"id": "caption", "type": "text"}],
          "assets": [{"role": "template", "file": "layouts/site.html"}, {"role": "stylesheet", "file": "layouts/site.css"}],
          "each": [{"id": "menu", "source": "nav"}]}
BASEOF = """<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>{{ .Title }}</title>
  <link rel="stylesheet" href="/site.css">
</head>
<body>
  <nav>{{ range .Site.Sections }}<a href="{{ .RelPermalink }}">{{ .Title }}</a>{{ end }}</nav>
  <main>{{ block "main" . }}{{ end }}</main>
</body>
</html>
"""
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
def markdown(i):
    return (f"## Post {i}\n\nThis is *post* number **{i}**, written for the benchmark. It has a "
            f"[link](https://example.org/{i}) and some `code`.\n\n- first point of {i}\n- second point\n"
            f"- third point\n\n> A quote that spans a line.\n\n| a | b |\n|---|---|\n| {i} | {i * 7} |\n\n"
            "A closing paragraph with enough words to look like prose, so that the converter has real "
            "text to walk through on every page of the site.\n")
write(root + "/layouts/site.html", TEMPLATE)
write(root + "/layouts/site.css", "body{margin:0}")
write(root + "/layouts/site.layout", json.dumps(LAYOUT))
write(root + "/site.sitetree", json.dumps({"root": "home", "nodes": [
    {"id": "home", "type": "page", "title": "Home", "layout": {"file": "layouts/site.layout"},
     "slots": {"caption": {"text": "A generated site"}}},
    {"id": "blog", "type": "collection", "parent": "home", "title": "Blog", "layout": {"file": "layouts/site.layout"},
     "collect": {"folder": "posts", "facets": ["tags"]}}]}))
write(site + "/hugo.toml", 'baseURL = "http://example.org/"\ntitle = "Bench"\ndisableKinds = ["RSS"]\n'
      '[taxonomies]\ntag = "tags"\n')
write(site + "/static/site.css", "body{margin:0}")
write(site + "/layouts/_default/baseof.html", BASEOF)
write(site + "/layouts/_default/single.html", '{{ define "main" }}<article>{{ .Content }}</article>{{ end }}\n')
write(site + "/layouts/_default/list.html",
      '{{ define "main" }}<ul>{{ range .Paginator.Pages }}<li><a href="{{ .RelPermalink }}">{{ .Title }}</a></li>'
      '{{ end }}</ul>{{ end }}\n')
for i in range(n):
    date = f"20{10 + i % 15:02}-{1 + i % 12:02}-{1 + i % 28:02}"
    tags = [f"t{i % 10}", f"t{(i // 10) % 10}"]
    text = markdown(i)
    doc = {"title": f"Post {i}", "published": date, "status": "published", "tags": tags,
           "blocks": [{"type": "text", "text": text}]}
    write(f"{root}/posts/{i % 100:03}/post-{i}.article", json.dumps(doc))
    front = f'---\ntitle: "Post {i}"\ndate: {date}\ntags: ["{tags[0]}", "{tags[1]}"]\n---\n'
    write(f"{site}/content/posts/{i % 100:03}/post-{i}.md", front + text)
PY

# ms CMD...: runs CMD with its output discarded and prints its wall time and its
# processor time (user and system, its children included), both in ms.
ms() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' "$work/time"
}
# median COLUMN: the median of that column of the lines read.
median() { awk -v c="$1" '{ print $c }' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Warm the page cache and both programs once before anything is timed.
cp -a "$work/project" "$work/z"
(cd "$work/z" && "$zar" compile >/dev/null 2>&1)
"$hugo" --quiet -s "$work/hugo" -d "$work/hout" >/dev/null

: >"$work/zf"; : >"$work/zo"; : >"$work/zu"; : >"$work/hf"; : >"$work/hu"
# Each round writes into fresh folders of its own (new copies of the project, a new
# hugo output folder), removed only at the end: a file system may pass over inodes freed
# moments before when it makes new ones, so removing the previous round's folders just
# before a round would charge whichever program makes the most files for the clean-up.
r=0
while [ "$r" -lt "$rounds" ]; do
  z="$work/z$r" o="$work/o$r" hout="$work/hout$r"
  cp -a "$work/project" "$z"
  cp -a "$work/project" "$o"
  (cd "$z" && "$zar" info >/dev/null 2>&1)
  ms sh -c "cd '$z' && '$zar' compile" >>"$work/zf"
  ms "$hugo" --quiet -s "$work/hugo" -d "$hout" >>"$work/hf"
  ms sh -c "cd '$o' && '$zar' compile 2>/dev/null" >>"$work/zo"
  ms sh -c "cd '$z' && '$zar' compile" >>"$work/zu"
  ms "$hugo" --quiet -s "$work/hugo" -d "$hout" >>"$work/hu"
  r=$((r + 1))
done
load=$(cut -d' ' -f1-3 /proc/loadavg)
pages=$(find "$z/site" -name '*.html' -not -path '*/_bundle/*' | wc -l)
hpages=$(find "$hout" -name '*.html' | wc -l)
zf=$(median 1 <"$work/zf"); hf=$(median 1 <"$work/hf"); zo=$(median 1 <"$work/zo")
zu=$(median 1 <"$work/zu"); hu=$(median 1 <"$work/hu")
echo "site of $articles articles: zar writes $pages pages, hugo $hpages (median of $rounds rounds; load $load)"
# On a shared machine the wall time of a file-heavy run also measures the disk's other
# users; the processor time (hugo's spread over all cores) is shown beside it.
echo "processor time, first: zar $(median 2 <"$work/zf") ms, hugo $(median 2 <"$work/hf") ms;" \
  "first open and first compile: zar $(median 2 <"$work/zo") ms;" \
  "unchanged: zar $(median 2 <"$work/zu") ms, hugo $(median 2 <"$work/hu") ms"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
bench_row "site compile $articles articles, first" "$zf ms" "$hf ms (hugo)" "$(ratio "$zf" "$hf")" "<= 0.8x"
bench_row "site compile $articles articles, first open and first compile" "$zo ms" "$hf ms (hugo)" "$(ratio "$zo" "$hf")" "-"
bench_row "site compile $articles articles, unchanged" "$zu ms" "$hu ms (hugo)" "$(ratio "$zu" "$hu")" "<= 0.5x"
