#!/usr/bin/env python3
"""Reference rows of the text-model quality benchmark.

fts FIXTURE SQLITE3     recall@5 of a plain FTS5 table queried through the sqlite3 shell,
                        the query's words joined by OR, ranked by bm25
w2v FIXTURE CORPUS      recall@5 of Word2Vec trained on the model generator's corpus,
                        documents and queries as averaged word vectors
check FIXTURE           fails when a query shares a content word with its document
"""
import math
import re
import subprocess
import sys

STOP = set("""a an and the of to in on at by for with from into over out as is was were be
been are it its his her their them they he she we our you your this that these those after
before because while until each every all not would could down back up off about among
across toward behind due amid despite near following using""".split())


def words(text):
    return re.findall(r"[a-z0-9]+", text.lower())


def read(fixture):
    def tsv(name):
        rows = []
        with open(f"{fixture}/{name}", encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if "\t" in line:
                    rows.append(tuple(line.split("\t", 1)))
        return rows
    return tsv("docs.tsv"), tsv("queries.tsv")


def recall(ranked_ids, want):
    return 1 if want in ranked_ids[:5] else 0


def check(fixture):
    docs, queries = read(fixture)
    text = dict(docs)
    bad = 0
    for want, q in queries:
        shared = (set(words(q)) & set(words(text[want]))) - STOP
        if shared:
            print(f"{want}: query shares {sorted(shared)}", file=sys.stderr)
            bad += 1
    return 1 if bad else 0


def fts(fixture, sqlite3):
    docs, queries = read(fixture)
    sql = ["CREATE VIRTUAL TABLE d USING fts5(id UNINDEXED, body);"]
    for i, t in docs:
        sql.append("INSERT INTO d VALUES('%s', '%s');" % (i, t.replace("'", "''")))
    for _, q in queries:
        match = " OR ".join('"%s"' % w for w in words(q))
        sql.append("SELECT group_concat(id, ' ') FROM (SELECT id FROM d WHERE d MATCH '%s' "
                   "ORDER BY bm25(d) LIMIT 5);" % match.replace("'", "''"))
    out = subprocess.run([sqlite3, ":memory:"], input="\n".join(sql), capture_output=True,
                         text=True, check=True).stdout.split("\n")
    found = sum(recall(out[k].split(), want) for k, (want, _) in enumerate(queries))
    print(f"recall@5 {found / len(queries):.3f} ({found} of {len(queries)})")
    return 0


def w2v(fixture, corpus):
    from gensim.models import Word2Vec
    with open(corpus, encoding="utf-8") as f:
        sentences = [words(line) for line in f]
    model = Word2Vec(sentences, vector_size=256, window=5, min_count=2, workers=2, seed=1, epochs=5)
    kv = model.wv

    def vec(text):
        known = [kv[w] for w in words(text) if w in kv]
        if not known:
            return None
        return [sum(c) / len(known) for c in zip(*known)]

    def cos(a, b):
        if a is None or b is None:
            return -2.0
        na = math.sqrt(sum(x * x for x in a))
        nb = math.sqrt(sum(x * x for x in b))
        return sum(x * y for x, y in zip(a, b)) / (na * nb) if na and nb else -2.0

    docs, queries = read(fixture)
    dv = [(i, vec(t)) for i, t in docs]
    found = 0
    for want, q in queries:
        qv = vec(q)
        ranked = [i for i, _ in sorted(dv, key=lambda p: -cos(qv, p[1]))]
        found += recall(ranked, want)
    print(f"recall@5 {found / len(queries):.3f} ({found} of {len(queries)})")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    cmd = sys.argv[1]
    if cmd == "check":
        sys.exit(check(sys.argv[2]))
    if cmd == "fts" and len(sys.argv) == 4:
        sys.exit(fts(sys.argv[2], sys.argv[3]))
    if cmd == "w2v" and len(sys.argv) == 4:
        sys.exit(w2v(sys.argv[2], sys.argv[3]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
