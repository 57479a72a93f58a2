#!/usr/bin/env python3
"""A Dovecot of the options page's tests, made by the IMAP upload's own harness (tests/imap):
a throwaway CA, a certificate for localhost, the server on 127.0.0.1 and free ports. Prints one
JSON line (ports, CA file, password, mail folder) once the server listens, and stops it when its
standard input closes.

Usage: imap_server.py WORK
Exit status 77 when Dovecot or openssl is missing.
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "imap"))
import check_imap  # noqa: E402


def main():
    work = sys.argv[1]
    if not os.path.exists(check_imap.DOVECOT) or not shutil.which("openssl"):
        print("Dovecot or openssl is not installed (scripts/install-deps --tests installs them)", file=sys.stderr)
        return 77
    # Dovecot drops to another user when started by root: it must reach its folder below this one.
    os.chmod(work, 0o755)
    ca, cert, key = check_imap.make_ca(work)
    server = check_imap.Dovecot(os.path.join(work, "server"), cert, key)
    try:
        print(json.dumps({"port": server.port, "starttls_port": server.starttls_port, "ca": ca,
                          "password": check_imap.PASSWORD, "mail": os.path.join(work, "server", "mail")}),
              flush=True)
        sys.stdin.read()
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
