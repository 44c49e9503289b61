#!/usr/bin/env python3
"""An independent writer of checkpoint envelopes and poster spools, valid and broken,
with nothing but struct, zlib.crc32, hashlib and json.

Usage: preview_writer.py checkpoints DIR | spools DIR

Writes one file per case into DIR, named after the case, and prints one JSON object:
for checkpoints the case names, for spools each case's name mapped to what its job
announces (sourceSha256, sourceSize, roles), which is not always what the spool holds.
"""
import hashlib
import json
import os
import struct
import sys
import zlib

CKPT_MAGIC = b"ZYRCKPT\x01"
SPOOL_MAGIC = b"ZYRSPOL1"
SHA = "ab" * 32


def header(**override):
    h = {
        "schema": "zar.executable-checkpoint.v1",
        "provider": {"id": "test-preview", "version": "1"},
        "engine": {"id": "opaque-wasm", "build": "b1"},
        "wrapper": {"build": "w1"},
        "source": {"sha256": SHA, "path": "game.tprev"},
        "recipe": {"profile": "run", "entryId": "e1"},
    }
    for dotted, value in override.items():
        keys = dotted.split("__")
        at = h
        for k in keys[:-1]:
            at = at[k]
        if value is None:
            del at[keys[-1]]
        else:
            at[keys[-1]] = value
    return json.dumps(h).encode()


def envelope(head, payload=b"state", magic=CKPT_MAGIC, hcrc=None, pcrc=None, hlen=None, plen=None):
    return (magic + struct.pack("<IIII", len(head) if hlen is None else hlen,
                                len(payload) if plen is None else plen,
                                zlib.crc32(head) if hcrc is None else hcrc,
                                zlib.crc32(payload) if pcrc is None else pcrc) + head + payload)


def checkpoints():
    valid = envelope(header())
    return {
        "valid": valid,
        "empty-payload": envelope(header(), b""),
        "custom-engine": envelope(header(engine__id="custom-engine")),
        "package-runtime": envelope(header(engine__id="package-runtime")),
        # Names in other cases, members no one knows, absent optional members.
        "folded-names": envelope(json.dumps({
            "SCHEMA": "zar.executable-checkpoint.v1", "Provider": {"ID": "p", "Version": "1"},
            "ENGINE": {"Id": "opaque-wasm", "BUILD": "b"}, "wrapper": {"Build": "w"},
            "Source": {"SHA256": SHA}, "Recipe": {"Profile": "run"}, "extra": [1, 2]}).encode()),
        "sha-any-64": envelope(header(source__sha256="z!" * 32)),
        "truncated": valid[:23],
        "magic": envelope(header(), magic=b"ZYRCKPT\x02"),
        "h0-24": CKPT_MAGIC + struct.pack("<IIII", 0, 0, 0, 0),
        "extra-byte": valid + b"x",
        "short-byte": valid[:-1],
        "header-checksum": envelope(header(), hcrc=zlib.crc32(header()) ^ 1),
        "payload-checksum": envelope(header(), pcrc=zlib.crc32(b"state") ^ 1),
        "header-json": envelope(b"[1,2]"),
        "header-not-json": envelope(b"{\"schema\":"),
        "empty-header": envelope(b"{}"),
        "provider": envelope(header(provider__id=" \t")),
        "engine-build": envelope(header(engine__build="")),
        "engine-id": envelope(header(engine__id=None)),
        "wrapper": envelope(header(wrapper__build=" ")),
        "sha-63": envelope(header(source__sha256="a" * 63)),
        "sha-65": envelope(header(source__sha256="a" * 65)),
        "recipe-profile": envelope(header(recipe__profile="  ")),
    }


def spool(manifest, source, roles, hlen=None, pad=0, tail=b""):
    head = json.dumps(manifest).encode() + b" " * pad
    return (SPOOL_MAGIC + struct.pack("<I", len(head) if hlen is None else hlen) + head + source
            + b"".join(roles) + tail)


def spools():
    source = b"ZAR-TEST-PREVIEW\n0"
    role = b"ZAR-TEST-PREVIEW-ROM\n"
    roles = [{"role": "sentinel", "size": len(role), "sha256": hashlib.sha256(role).hexdigest()}]
    job = {"sourceSha256": hashlib.sha256(source).hexdigest(), "sourceSize": len(source), "roles": roles}
    no_roles = dict(job, roles=[])

    def without_roles(m):
        return {k: v for k, v in m.items() if k != "roles"}

    valid = spool(job, source, [role])
    max_pad = (1 << 20) - len(json.dumps(job).encode())
    wrong_source = bytes([source[0] ^ 1]) + source[1:]
    other_size = dict(job, sourceSize=len(source) + 1)
    negative = {"sourceSha256": hashlib.sha256(b"").hexdigest(), "sourceSize": -1}
    cases = {
        "valid": (valid, job),
        "valid-no-roles": (spool(without_roles(job), source, []), no_roles),
        "header-max": (spool(job, source, [role], pad=max_pad), job),
        "folded-names": (spool({"SourceSHA256": job["sourceSha256"], "SOURCESIZE": len(source),
                                "Roles": [{"ROLE": "sentinel", "Size": len(role), "Sha256": roles[0]["sha256"]}],
                                "other": True}, source, [role]), job),
        "magic": (b"ZYRSPOL2" + valid[8:], job),
        "short-magic": (SPOOL_MAGIC[:5], job),
        "no-length": (SPOOL_MAGIC + b"\x01\x00", job),
        "header-length-0": (SPOOL_MAGIC + struct.pack("<I", 0), job),
        # Announced and not there: the length alone refuses it.
        "header-length-over": (SPOOL_MAGIC + struct.pack("<I", (1 << 20) + 1), job),
        "header-short": (SPOOL_MAGIC + struct.pack("<I", 100) + b"{}", job),
        "header-json": (SPOOL_MAGIC + struct.pack("<I", 5) + b"[1,2]", job),
        # The job's size differs and no source byte follows the header.
        "source-header": (spool(other_size, b"", []), job),
        "roles": (spool(without_roles(job), source, []), job),
        "role-name": (spool(dict(job, roles=[dict(roles[0], role="other")]), source, [role]), job),
        "source-truncated": (spool(job, source[:-1], []), job),
        "source-sha256": (spool(dict(job, sourceSha256=hashlib.sha256(wrong_source).hexdigest()), source, [role]),
                          dict(job, sourceSha256=hashlib.sha256(wrong_source).hexdigest())),
        "role-truncated": (valid[:-1], job),
        "role-sha256": (spool(job, source, [role[:-1] + b"?"]), job),
        "trailing-bytes": (valid + b"\x00", job),
        "negative-size": (spool(negative, b"", []), negative),
    }
    facts = {}
    files = {}
    for name, (data, announced) in cases.items():
        files[name] = data
        facts[name] = announced
    return files, facts


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "checkpoints":
        files, facts = checkpoints(), None
    else:
        files, facts = spools()
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(json.dumps(facts if facts is not None else sorted(files)))


if __name__ == "__main__":
    main()
