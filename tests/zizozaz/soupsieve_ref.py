#!/usr/bin/env python3
"""The reference answers for the selector tests and benchmark: soupsieve over the
html5lib tree (through Beautiful Soup), which builds pages by the same HTML5 rules as
the tree the selectors are matched against.

Usage: soupsieve_ref.py SELECTORS_FILE PAGE...
  prints one JSON object: {page: {selector: [path, ...]}}, each matched element named
  by its element-child indexes from the document, in document order.
Usage: soupsieve_ref.py --bench ROUNDS SELECTORS_FILE PAGE...
  prints {"parse_ns": ..., "match_ns": ..., "matches": ...}: the time to build every
  page's tree once, and the time of ROUNDS passes of every selector over every page.
"""
import json
import sys
import time
import warnings

import bs4
import soupsieve


def read_page(path):
    with open(path, 'rb') as f:
        return f.read().decode('utf-8', 'replace')


def read_selectors(path):
    with open(path, encoding='utf-8') as f:
        return [line.rstrip('\n') for line in f if line.strip()]


def paths_of(soup):
    paths = {}
    stack = [(soup, [])]
    while stack:
        node, path = stack.pop()
        kids = [c for c in node.children if isinstance(c, bs4.Tag)]
        for i, kid in enumerate(kids):
            p = path + [i]
            paths[id(kid)] = p
            stack.append((kid, p))
    return paths


def main(argv):
    # XHTML pages read as HTML draw a warning that says nothing about the answers.
    warnings.filterwarnings('ignore')
    bench_rounds = 0
    if argv and argv[0] == '--bench':
        bench_rounds = int(argv[1])
        argv = argv[2:]
    selectors = read_selectors(argv[0])
    pages = argv[1:]
    if bench_rounds:
        texts = [read_page(p) for p in pages]
        start = time.perf_counter_ns()
        soups = [bs4.BeautifulSoup(t, 'html5lib') for t in texts]
        parse_ns = time.perf_counter_ns() - start
        compiled = [soupsieve.compile(s) for s in selectors]
        matches = 0
        start = time.perf_counter_ns()
        for _ in range(bench_rounds):
            for soup in soups:
                for sel in compiled:
                    matches += len(sel.select(soup))
        match_ns = time.perf_counter_ns() - start
        print(json.dumps({'parse_ns': parse_ns, 'match_ns': match_ns, 'matches': matches}))
        return 0
    out = {}
    for page in pages:
        soup = bs4.BeautifulSoup(read_page(page), 'html5lib')
        paths = paths_of(soup)
        out[page] = {s: [paths[id(el)] for el in soupsieve.select(s, soup)] for s in selectors}
    json.dump(out, sys.stdout)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
