#!/usr/bin/env python3
"""Packs the included plugins and writes the set index beside them.

Each package is a ".vizediraz" ZIP of stored members: the manifest, the inventory that
lists every member with its size and SHA-256, the members (every file of the plugin's
folder but the manifest and its C sources, in name order, and the built module as
"plugin.wasm"), and, when a signing key is given, a signature of the content digest
under the publishers' signing tag (made with the openssl command, Ed25519). The set
folder gets the archives and one "set.json" listing them in the order given.

usage: pack_included_plugin.py --plugin DIR WASM [--plugin DIR WASM ...] --out DIR
                               [--key PEM --key-id ID]
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile

CONTENT_TAG = b"zar-plugin-content/v1.0"
SIGNING_TAG = b"zar.plugin.signature.v1"
SOURCE_ONLY = (".c", ".h")


def manifest_field(text, name):
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key.strip() == name:
            return json.loads(value.strip())
    sys.exit(f"manifest has no {name}")


def sign(key, message):
    with tempfile.NamedTemporaryFile() as msg, tempfile.NamedTemporaryFile() as sig:
        msg.write(message)
        msg.flush()
        subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", msg.name, "-out", sig.name],
                       check=True)
        return open(sig.name, "rb").read()


def plugin_members(source):
    out = []
    for folder, dirs, files in os.walk(source):
        dirs.sort()
        for name in sorted(files):
            path = os.path.relpath(os.path.join(folder, name), source).replace(os.sep, "/")
            if path == "zar-plugin.toml" or path.endswith(SOURCE_ONLY):
                continue
            out.append(path)
    return sorted(out)


def pack(source, module, out, key, key_id):
    """Writes one archive into out; its set.json entry."""
    manifest = open(os.path.join(source, "zar-plugin.toml"), "rb").read()
    text = manifest.decode()
    plugin_id = manifest_field(text, "id")
    version = manifest_field(text, "version")
    members = [(m, open(os.path.join(source, m), "rb").read()) for m in plugin_members(source)]
    members.append(("plugin.wasm", open(module, "rb").read()))

    listed = [("zar-plugin.toml", manifest)] + members
    inventory = json.dumps({"schema": "zar.plugin.inventory/v1",
                            "members": [{"path": p, "bytes": len(b), "sha256": hashlib.sha256(b).hexdigest()}
                                        for p, b in listed]}, separators=(",", ":")).encode()
    digest = hashlib.sha256(CONTENT_TAG + b"\0" + inventory).digest()
    content_digest = "sha256:" + digest.hex()

    files = [("zar-plugin.toml", manifest), ("META-INF/inventory.json", inventory)] + members
    if key:
        signature = sign(key, SIGNING_TAG + b"\0" + digest)
        doc = json.dumps({"schema": "zar.plugin.signature/v1", "algorithm": "Ed25519", "keyId": key_id,
                          "contentDigest": content_digest, "signature": base64.b64encode(signature).decode()},
                         separators=(",", ":")).encode()
        files.append((f"META-INF/signatures/{key_id}.json", doc))

    archive_name = plugin_id + ".vizediraz"
    archive_path = os.path.join(out, archive_name)
    with zipfile.ZipFile(archive_path + ".tmp", "w", zipfile.ZIP_STORED) as z:
        for path, data in files:
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    os.replace(archive_path + ".tmp", archive_path)
    archive = open(archive_path, "rb").read()
    return {"id": plugin_id, "version": version, "file": archive_name,
            "archive_digest": "sha256:" + hashlib.sha256(archive).hexdigest(), "content_digest": content_digest}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plugin", nargs=2, action="append", required=True, metavar=("DIR", "WASM"))
    ap.add_argument("--out", required=True)
    ap.add_argument("--key")
    ap.add_argument("--key-id", default="zar-tests")
    a = ap.parse_args()

    os.makedirs(a.out, exist_ok=True)
    packages = [pack(source, module, a.out, a.key, a.key_id) for source, module in a.plugin]
    index = {"schema": "zar.first-party-set/v1", "packages": packages}
    with open(os.path.join(a.out, "set.json.tmp"), "w") as f:
        json.dump(index, f, separators=(",", ":"))
    os.replace(os.path.join(a.out, "set.json.tmp"), os.path.join(a.out, "set.json"))


if __name__ == "__main__":
    main()
