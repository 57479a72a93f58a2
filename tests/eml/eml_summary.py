#!/usr/bin/env python3
"""Prints what Python's email package reads from .eml files, as one JSON document.

Usage:
    eml_summary.py FOLDER

For every *.eml below FOLDER (path relative to FOLDER, "/" as separator):
    {"subject", "from": [display names], "to": [display names], "text": plain body,
     "attachments": [file names]}
Tests compare it with what the writer was given and what `tarnwick list` shows.
"""
import email
import email.policy
import json
import os
import sys


def names(msg, header):
    value = msg[header]
    if value is None:
        return []
    return [a.display_name for a in getattr(value, "addresses", ())]


def summary(path):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    body = msg.get_body(("plain",))
    return {
        "subject": str(msg["subject"] or ""),
        "from": names(msg, "from"),
        "to": names(msg, "to"),
        "text": body.get_content().replace("\r\n", "\n") if body is not None else None,
        "attachments": [p.get_filename() for p in msg.iter_attachments()],
    }


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    out = {}
    for root, _dirs, files in os.walk(argv[0]):
        for name in sorted(files):
            if name.lower().endswith(".eml"):
                path = os.path.join(root, name)
                out[os.path.relpath(path, argv[0]).replace(os.sep, "/")] = summary(path)
    json.dump(out, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
