#!/usr/bin/env python3
"""An independent reader of launch bundles: checks the magic, both lengths, both CRCs, the
header's member order and where each role's bytes lie, then prints one JSON line with the
header, the payload length and each role's offset and SHA-256 as the payload holds it.
Exits 1 with a reason on the first fault.

Usage: bundle_reader.py BUNDLE [SOURCE]   SOURCE, when given, must equal the payload's source part
"""
import hashlib
import json
import struct
import sys
import zlib

ORDER = ["provider", "engine", "profile", "input", "sourceSha256", "artifactsRevision", "entryId", "sourceSize", "roles"]


def fail(why):
    print(why)
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) < 24 or data[:8] != b"ZYRBNDL\x01":
        fail("bad magic")
    h, p, hcrc, pcrc = struct.unpack("<IIII", data[8:24])
    if len(data) != 24 + h + p:
        fail("length %d is not 24 + %d + %d" % (len(data), h, p))
    header, payload = data[24:24 + h], data[24 + h:]
    if zlib.crc32(header) != hcrc:
        fail("header crc")
    if zlib.crc32(payload) != pcrc:
        fail("payload crc")
    pairs = json.loads(header, object_pairs_hook=lambda kv: kv)
    names = [k for k, _ in pairs]
    if names != [n for n in ORDER if n in names]:
        fail("member order %s" % names)
    doc = dict(pairs)
    roles = [dict(r) for r in doc.get("roles", [])]
    at = doc["sourceSize"]
    if hashlib.sha256(payload[:at]).hexdigest() != doc["sourceSha256"]:
        fail("source sha256")
    if len(sys.argv) > 2 and open(sys.argv[2], "rb").read() != payload[:at]:
        fail("source differs from the file")
    out = []
    for r in roles:
        part = payload[at:at + r["size"]]
        if len(part) != r["size"] or hashlib.sha256(part).hexdigest() != r["sha256"]:
            fail("role %s" % r["role"])
        out.append({"role": r["role"], "offset": at, "size": r["size"]})
        at += r["size"]
    if at != p:
        fail("payload has %d bytes after the roles" % (p - at))
    doc["roles"] = out
    print(json.dumps({"header": names, "payload": p, "payloadCrc": pcrc, "roles": out}, separators=(",", ":")))


main()
