#!/usr/bin/env python3
"""`tarnwick convert -o imaps://...` against a Dovecot of its own, on 127.0.0.1 and a free port,
with a throwaway CA and certificate made by openssl: the folder tree, the bytes, flags and internal
dates of every item fetched back; a second run that sends nothing; a run killed with SIGKILL and
started again; a connection cut in the middle of the appends; a wrong password; a certificate for
another host; a full quota; --skip-duplicates against a mailbox another client filled.

Usage: check_imap.py TARNWICK WORK STORE.pst BIG.pst [DUPS.pst]
       check_imap.py --corpus TARNWICK WORK FILE...   (WORK holds the eml.json and maildir.json
       summaries of the same files: every item uploaded once, its bytes, flags and date)
Exit status 0 when everything matches, 1 otherwise, 77 when Dovecot or openssl is missing.
"""
import collections
import imaplib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import dovecot_server  # noqa: E402
from dovecot_server import DOVECOT, make_ca  # noqa: E402,F401  (imap_server.py and bench/imap take them here)
PASSWORD = "s3cret-Pa55word"
FAILURES = []
FLAG_OF = {"read": "\\Seen", "answered": "\\Answered", "flagged": "\\Flagged", "draft": "\\Draft"}


def problem(text):
    FAILURES.append(text)
    print("FAIL:", text)


class Dovecot(dovecot_server.Dovecot):
    """The server of these checks: TLS with the CA's certificate, the test password, Maildir with
    the file-system layout (it takes a dot in a mailbox name)."""

    def __init__(self, work, cert, key, quota=None):
        super().__init__(work, "maildir:%s/mail:LAYOUT=fs" % work, PASSWORD, tls=(cert, key), quota=quota)


class CuttingProxy:
    """Forwards 127.0.0.1:port to the server; the first connection is cut once `cut` bytes went up."""

    def __init__(self, target, cut):
        self.target, self.cut = target, cut
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.cuts = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        first = True
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            budget = [self.cut if first else None]
            first = False

            # The budget is an argument: a closure would see the next connection's.
            def pump(src, dst, counted, budget):
                try:
                    while True:
                        data = src.recv(65536)
                        if not data:
                            break
                        if counted and budget[0] is not None:
                            if len(data) >= budget[0]:
                                dst.sendall(data[:budget[0]])
                                self.cuts += 1
                                break
                            budget[0] -= len(data)
                        dst.sendall(data)
                except OSError:
                    pass
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

            threading.Thread(target=pump, args=(client, server, True, budget), daemon=True).start()
            threading.Thread(target=pump, args=(server, client, False, budget), daemon=True).start()


def tarnwick(binary, work, url, pst, *options, env=None, password_file=True):
    args = [binary, "convert", "-o", url, "--log", os.path.join(work, "logs"), "--json", *options, pst]
    if password_file:
        args[4:4] = ["--password-file", os.path.join(work, "password")]
    e = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
    e.update(env or {})
    return subprocess.run(args, capture_output=True, text=True, env=e, timeout=600, stdin=subprocess.DEVNULL)


def connect(server, ca):
    context = ssl.create_default_context(cafile=ca)
    imap = imaplib.IMAP4_SSL("localhost", server.port, ssl_context=context)
    imap.login("tester", PASSWORD)
    return imap


def utf7_decode(name):
    import base64
    out, i = "", 0
    while i < len(name):
        if name[i] == "&":
            j = name.index("-", i)
            if j == i + 1:
                out += "&"
            else:
                b = name[i + 1:j].replace(",", "/")
                b += "=" * (-len(b) % 4)
                out += base64.b64decode(b).decode("utf-16-be")
            i = j + 1
        else:
            out += name[i]
            i += 1
    return out


def utf7_encode(text):
    import base64
    out, run = "", ""
    def flush():
        nonlocal out, run
        if run:
            out += "&" + base64.b64encode(run.encode("utf-16-be")).decode().rstrip("=").replace("/", ",") + "-"
            run = ""
    for c in text:
        if 0x20 <= ord(c) <= 0x7e:
            flush()
            out += "&-" if c == "&" else c
        else:
            run += c
    flush()
    return out


def mailboxes(imap):
    names = set()
    for line in imap.list()[1]:
        m = re.match(rb'\((.*?)\) "(.)" (.*)$', line)
        name = m.group(3).decode()
        if name.startswith('"'):
            name = name[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        names.add(utf7_decode(name))
    return names


def fetch_all(imap, name):
    quoted = '"' + utf7_encode(name).replace("\\", "\\\\").replace('"', '\\"') + '"'
    typ, data = imap.select(quoted, readonly=True)
    if typ != "OK":
        return None
    if int(data[0]) == 0:
        return []
    typ, data = imap.fetch("1:*", "(FLAGS INTERNALDATE BODY.PEEK[])")
    out = []
    for d in data:
        if isinstance(d, tuple):
            flags = set(re.search(rb"FLAGS \(([^)]*)\)", d[0]).group(1).decode().split()) - {"\\Recent"}
            date = imaplib.Internaldate2tuple(d[0])
            out.append((d[1], flags, int(time.mktime(date))))
    return out


def message_ids(imap, name):
    msgs = fetch_all(imap, name) or []
    ids = []
    for body, _, _ in msgs:
        m = re.search(rb"^Message-ID:\s*(\S+)", body, re.I | re.M)
        ids.append(m.group(1) if m else None)
    return ids


def level_name(name):
    """One level as the upload names it below a '/' separator."""
    name = "".join("_" if c in "/*%" or ord(c) < 0x20 or ord(c) == 0x7f else c for c in name).strip(" \t")
    if not name:
        return "_"
    return "_" + name[1:] if name[0] in ".~" else name


def expected_folders(eml_doc, maildir_doc):
    """Per folder: its mailbox below the prefix and its items (the .eml file, flags and date that
    the Maildir output gives them)."""
    folders, named, siblings = [], {}, {}
    index = re.compile(r"\((\d+)\)\.eml$")
    delivery = re.compile(r"Q(\d+)\.")
    letters = {"S": "read", "R": "answered", "F": "flagged", "D": "draft", "P": "forwarded"}
    for ef, mf in zip(eml_doc["files"][0]["folders"], maildir_doc["files"][0]["folders"]):
        emls = sorted((n for n in os.listdir(ef["directory"]) if n.endswith(".eml")),
                      key=lambda n: int(index.search(n).group(1)))
        cur = os.path.join(mf["directory"], "cur")
        mds = sorted(os.listdir(cur), key=lambda n: int(delivery.search(n).group(1)))
        items = []
        for e, m in zip(emls, mds):
            item = {k: False for k in letters.values()}
            for c in m.rsplit(":2,", 1)[1]:
                if c in letters:
                    item[letters[c]] = True
            item["eml"] = os.path.join(ef["directory"], e)
            item["date"] = int(os.stat(os.path.join(cur, m)).st_mtime)
            items.append(item)
        # Siblings whose names meet, letter case aside, are numbered in the order they come.
        mailbox = ""
        for depth, level in enumerate(ef["path"].split("\\")[1:], 1):
            key = "\\".join(ef["path"].split("\\")[:depth + 1])
            if key not in named:
                base = name = level_name(level)
                taken = siblings.setdefault(mailbox, set())
                n = 2
                while name.lower() in taken:
                    name, n = "%s (%d)" % (base, n), n + 1
                taken.add(name.lower())
                named[key] = (mailbox + "/" if mailbox else "") + name
            mailbox = named[key]
        folders.append({"path": ef["path"], "mailbox": mailbox, "items": items})
    return folders


def secret_free(label, result, work):
    said = result.stdout + result.stderr
    logs = os.path.join(work, "logs")
    for root, _, files in os.walk(logs):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                said += fh.read().decode("utf-16-le", errors="replace")
    if PASSWORD in said:
        problem(label + ": the password appears in the output or the log")


def check_duplicates(binary, work, server, ca, store):
    """--skip-duplicates against a mailbox another client filled: of the store's items, those with
    a Message-ID there already and those without one whose bytes are there already are skipped;
    one without Message-ID of the same size as one there, but other bytes, is not."""
    summary = json.load(open(os.path.join(work, "dups.json")))
    folder = next(f for f in summary["files"][0]["folders"] if f["path"].endswith("\\Inbox"))
    index = re.compile(r"\((\d+)\)\.eml$")
    names = sorted((n for n in os.listdir(folder["directory"]) if n.endswith(".eml")),
                   key=lambda n: int(index.search(n).group(1)))
    emls = []
    for n in names:
        with open(os.path.join(folder["directory"], n), "rb") as f:
            emls.append(f.read())
    with_id = [b for b in emls if re.search(rb"^Message-ID:[ \t]*\S", b, re.I | re.M)]
    without = [b for b in emls if b not in with_id]
    # Mail 21 and Mail 22, the store's first two without Message-ID, have the same size.
    if len(with_id) != 3 or len(without) != 3 or len(without[0]) != len(without[1]) or without[0] == without[1]:
        problem("duplicates: the fixture lost its shape: %d with Message-ID, sizes %s" %
                (len(with_id), [len(b) for b in without]))
        return
    other = b"Subject: put there by another client\r\n\r\n" + b"x" * 40 + b"\r\n"
    held = [with_id[0], without[0], other, without[0].replace(b"Mail 21", b"Mail 2x")]
    imap = connect(server, ca)
    imap.create('"Dups"')
    imap.create('"Dups/Inbox"')
    for body in held:
        typ, data = imap.append('"Dups/Inbox"', "", None, body)
        if typ != "OK":
            problem("duplicates: seeding the mailbox: %s" % data)
    imap.logout()
    # No journal knows the mailbox: only what it holds can tell.
    r = tarnwick(binary, work, "imaps://tester@localhost:%d/Dups" % server.port, store, "--cafile", ca,
                 "--skip-duplicates", env={"XDG_STATE_HOME": os.path.join(work, "dups-state")})
    if r.returncode != 0:
        problem("duplicates: exit %d: %s" % (r.returncode, r.stderr[-1000:]))
        return
    totals = json.loads(r.stdout)["totals"]
    if totals["duplicates"] != 2:
        problem("duplicates: %d skipped, 2 were there already" % totals["duplicates"])
    imap = connect(server, ca)
    got = sorted(body for body, _, _ in fetch_all(imap, "Dups/Inbox") or [])
    imap.logout()
    want = sorted(held + [b for b in emls if b not in held])
    if got != want:
        problem("duplicates: the mailbox holds %d messages, %d distinct; %d expected" %
                (len(got), len(set(got)), len(want)))


def corpus(binary, work, files):
    """Every file of the corpus uploaded in one run with the default connections, then fetched
    back: each mailbox holds what its folders hold, matched by bytes (with several connections
    the messages arrive in any order), each with the flags and internal date of its item."""
    docs = {k: json.load(open(os.path.join(work, k + ".json"))) for k in ("eml", "maildir")}
    with open(os.path.join(work, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(os.path.join(work, "password"), 0o600)
    ca, cert, key = make_ca(work)
    server = Dovecot(os.path.join(work, "server"), cert, key)
    url = "imaps://tester@localhost:%d/Corpus" % server.port
    try:
        r = tarnwick(binary, work, url, files[-1], "--cafile", ca, *files[:-1])  # the files in their order
        if r.returncode != 0:
            problem("corpus upload: exit %d: %s" % (r.returncode, r.stderr[-2000:]))
            return
        uploaded = json.loads(r.stdout)
        if uploaded["totals"]["saved"] != docs["eml"]["totals"]["saved"]:
            problem("corpus upload: %d items saved, the .eml run %d" %
                    (uploaded["totals"]["saved"], docs["eml"]["totals"]["saved"]))
        letters = {"S": "\\Seen", "R": "\\Answered", "F": "\\Flagged", "D": "\\Draft", "P": "$Forwarded"}
        index = re.compile(r"\((\d+)\)\.eml$")
        delivery = re.compile(r"Q(\d+)\.")
        wanted = {}  # mailbox -> [(bytes, flags, date)]
        for ef_file, mf_file, up_file in zip(docs["eml"]["files"], docs["maildir"]["files"], uploaded["files"],
                                             strict=True):
            for ef, mf, up in zip(ef_file["folders"], mf_file["folders"], up_file["folders"], strict=True):
                # Under its folder names: each level the folder's own, as a level may be spelt.
                levels = up["directory"][len(url) + 1:].split("/") if up["directory"] != url else []
                names = ef["path"].split("\\")[1:]
                if len(levels) != len(names) or not all(
                        got == level_name(n) or re.fullmatch(re.escape(level_name(n)) + r" \(\d+\)", got)
                        for got, n in zip(levels, names)):
                    problem("corpus: %s went to %s" % (ef["path"], up["directory"]))
                mailbox = "/".join(["Corpus"] + levels)
                items = wanted.setdefault(mailbox, [])
                if not ef["saved"]:
                    continue
                emls = sorted((n for n in os.listdir(ef["directory"]) if n.endswith(".eml")),
                              key=lambda n: int(index.search(n).group(1)))
                cur = os.path.join(mf["directory"], "cur")
                mds = sorted(os.listdir(cur), key=lambda n: int(delivery.search(n).group(1)))
                if len(emls) != len(mds):
                    problem("corpus: %s: %d .eml files, %d Maildir files" % (ef["path"], len(emls), len(mds)))
                for e, m in zip(emls, mds):
                    with open(os.path.join(ef["directory"], e), "rb") as f:
                        body = f.read()
                    flags = frozenset(letters[c] for c in m.rsplit(":2,", 1)[1] if c in letters)
                    items.append((body, flags, int(os.stat(os.path.join(cur, m)).st_mtime)))
        imap = connect(server, ca)
        listed = mailboxes(imap)
        checked = 0
        for mailbox, want in sorted(wanted.items()):
            if mailbox not in listed:
                problem("corpus: mailbox %s is not there" % mailbox)
                continue
            got = [(body, frozenset(flags), date) for body, flags, date in fetch_all(imap, mailbox) or []]
            if len(got) != len(want):
                problem("corpus: %s holds %d messages, its folders %d" % (mailbox, len(got), len(want)))
            missing = collections.Counter(b for b, _, _ in want) - collections.Counter(b for b, _, _ in got)
            extra = collections.Counter(b for b, _, _ in got) - collections.Counter(b for b, _, _ in want)
            if missing or extra:
                problem("corpus: %s: %d items' bytes not there, %d messages of other bytes" %
                        (mailbox, sum(missing.values()), sum(extra.values())))
                continue
            # The same bytes, then each with its flags and date (copies of one message may differ there).
            if collections.Counter(got) != collections.Counter(want):
                for body, flags, date in sorted(set(want) - set(got), key=lambda t: t[2])[:5]:
                    subject = re.search(rb"^Subject:[^\r\n]*", body, re.M)
                    there = [(sorted(f), d) for b, f, d in got if b == body]
                    problem("corpus: %s: %s wants flags %s, date %d; the mailbox has %s" %
                            (mailbox, subject.group(0)[:60] if subject else b"?", sorted(flags), date, there))
            checked += len(got)
        imap.logout()
        print("corpus: %d messages in %d mailboxes checked" % (checked, len(wanted)))
    finally:
        server.stop()


def main():
    if sys.argv[1:2] == ["--corpus"]:
        if not os.path.exists(DOVECOT) or not shutil.which("openssl"):
            print("Dovecot or openssl is not installed (scripts/install-deps --tests installs them)")
            return 77
        corpus(sys.argv[2], sys.argv[3], sys.argv[4:])
        print("%d problems" % len(FAILURES))
        return 1 if FAILURES else 0
    binary, work, store, big = sys.argv[1:5]
    dups = sys.argv[5] if len(sys.argv) > 5 else None
    expected = json.load(open(os.path.join(work, "expected.json")))
    expected["folders"] = expected_folders(json.load(open(os.path.join(work, "eml.json"))),
                                           json.load(open(os.path.join(work, "maildir.json"))))
    if not os.path.exists(DOVECOT) or not shutil.which("openssl"):
        print("Dovecot or openssl is not installed (scripts/install-deps --tests installs them)")
        return 77
    with open(os.path.join(work, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(os.path.join(work, "password"), 0o600)
    ca, cert, key = make_ca(work)
    server = Dovecot(os.path.join(work, "server"), cert, key)
    url = "imaps://tester@localhost:%d/Imported" % server.port
    try:
        # The store, and the same again: the second run sends nothing.
        for attempt in ("first", "again"):
            r = tarnwick(binary, work, url, store, "--cafile", ca)
            if r.returncode != 0:
                problem("%s run: exit %d: %s" % (attempt, r.returncode, r.stderr[-2000:]))
            else:
                doc = json.loads(r.stdout)
                if doc["output"] != "imaps://tester@localhost:%d/Imported" % server.port:
                    problem("the summary names %s" % doc["output"])
                if not all(f["directory"] == doc["output"] or f["directory"].startswith(doc["output"] + "/")
                           for f in doc["files"][0]["folders"]):
                    problem("a folder's directory is not its mailbox: %s" % doc["files"][0]["folders"])
            secret_free(attempt + " run", r, work)
        imap = connect(server, ca)
        listed = mailboxes(imap)
        for folder in expected["folders"]:
            name = "Imported/" + folder["mailbox"] if folder["mailbox"] else "Imported"
            if name not in listed:
                problem("mailbox %s (%s) is not there; listed: %s" % (name, folder["path"], sorted(listed)))
                continue
            got = fetch_all(imap, name)
            want = folder["items"]
            if got is None or len(got) != len(want):
                problem("%s holds %s messages, the folder %d" % (name, None if got is None else len(got), len(want)))
                continue
            for n, ((body, flags, date), item) in enumerate(zip(got, want), 1):
                with open(item["eml"], "rb") as f:
                    if body != f.read():
                        problem("%s message %d: bytes differ from the .eml file" % (name, n))
                wanted = {FLAG_OF[k] for k in FLAG_OF if item[k]} | ({"$Forwarded"} if item["forwarded"] else set())
                if flags != wanted:
                    problem("%s message %d: flags %s, the item's %s" % (name, n, sorted(flags), sorted(wanted)))
                if date != item["date"]:
                    problem("%s message %d: internal date %d, the item's %d" % (name, n, date, item["date"]))
        for empty in expected["empty"]:
            if "Imported/" + empty not in listed:
                problem("the empty folder %s has no mailbox" % empty)
        imap.logout()

        if dups:
            check_duplicates(binary, work, server, ca, dups)

        # A wrong password: exit 2, the server's words, no secret anywhere.
        r = tarnwick(binary, work, url, store, "--cafile", ca, password_file=False,
                     env={"TARNWICK_IMAP_PASSWORD": "wrong-" + PASSWORD})
        if r.returncode != 2 or "refused the login" not in r.stderr:
            problem("wrong password: exit %d: %s" % (r.returncode, r.stderr[-500:]))
        if ("wrong-" + PASSWORD) in r.stdout + r.stderr:
            problem("wrong password: the password is shown")
        # A certificate for another name (localhost, reached as 127.0.0.1), and none trusted.
        for label, target, options in (("wrong host", "127.0.0.1", ["--cafile", ca]), ("unknown CA", "localhost", [])):
            r = tarnwick(binary, work, "imaps://tester@%s:%d/Other" % (target, server.port), store, *options)
            if r.returncode != 2 or "certificate" not in r.stderr:
                problem("%s: exit %d: %s" % (label, r.returncode, r.stderr[-500:]))
        # A password file others may read is refused.
        os.chmod(os.path.join(work, "password"), 0o644)
        r = tarnwick(binary, work, url, store, "--cafile", ca)
        if r.returncode != 2 or "may be read by others" not in r.stderr:
            problem("open password file: exit %d: %s" % (r.returncode, r.stderr[-500:]))
        os.chmod(os.path.join(work, "password"), 0o600)

        # imap:// upgraded with STARTTLS; a server without it is refused before any secret goes.
        r = tarnwick(binary, work, "imap://tester@localhost:%d/Upgraded" % server.starttls_port, store, "--cafile", ca)
        if r.returncode != 0:
            problem("STARTTLS: exit %d: %s" % (r.returncode, r.stderr[-500:]))
        heard = []
        fake = socket.socket()
        fake.bind(("127.0.0.1", 0))
        fake.listen(1)

        def plain_server():
            conn, _ = fake.accept()
            conn.sendall(b"* OK plain only\r\n")
            data = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
                heard.append(chunk)
                while b"\r\n" in data:
                    line, data = data.split(b"\r\n", 1)
                    tag = line.split(b" ")[0]
                    if b"CAPABILITY" in line.upper():
                        conn.sendall(b"* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + b" OK done\r\n")
                    else:
                        conn.sendall(tag + b" BAD no\r\n")
            conn.close()

        threading.Thread(target=plain_server, daemon=True).start()
        r = tarnwick(binary, work, "imap://tester@127.0.0.1:%d/Plain" % fake.getsockname()[1], store)
        fake.close()
        if r.returncode != 2 or "STARTTLS" not in r.stderr:
            problem("no STARTTLS: exit %d: %s" % (r.returncode, r.stderr[-500:]))
        if PASSWORD.encode() in b"".join(heard) or b"AUTHENTICATE" in b"".join(heard).upper():
            problem("no STARTTLS: the client tried to log in in plain text")

        # Killed in the middle and started again: every item once.
        big_url = "imaps://tester@localhost:%d/Killed" % server.port
        args = [binary, "convert", "-o", big_url, "--password-file", os.path.join(work, "password"), "--cafile", ca,
                "--log", os.path.join(work, "logs"), big]
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
        p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        inbox_dir = os.path.join(work, "server", "mail", "Killed", "Inbox")
        for _ in range(600):
            if p.poll() is not None:
                break
            try:
                if len(os.listdir(os.path.join(inbox_dir, "cur"))) + len(os.listdir(os.path.join(inbox_dir, "new"))) > 20:
                    break
            except OSError:
                pass
            time.sleep(0.05)
        killed = p.poll() is None
        p.kill()
        p.wait()
        if not killed:
            print("note: the run ended before it could be killed; the rerun is checked all the same")
        r = tarnwick(binary, work, big_url, big, "--cafile", ca)
        if r.returncode != 0:
            problem("rerun after the kill: exit %d: %s" % (r.returncode, r.stderr[-1000:]))
        imap = connect(server, ca)
        ids = message_ids(imap, "Killed/Inbox")
        if len(ids) != expected["big"] or len(set(ids)) != len(ids):
            problem("after a kill and a rerun: %d messages, %d distinct, the store %d" %
                    (len(ids), len(set(ids)), expected["big"]))
        imap.logout()
        # The journal gone: the mailbox itself is asked, and still nothing is sent twice.
        shutil.rmtree(os.path.join(work, "state"))
        r = tarnwick(binary, work, big_url, big, "--cafile", ca)
        imap = connect(server, ca)
        ids = message_ids(imap, "Killed/Inbox")
        if r.returncode != 0 or len(ids) != expected["big"]:
            problem("without the journal: exit %d, %d messages, the store %d" % (r.returncode, len(ids), expected["big"]))
        imap.logout()

        # The connection cut in the middle of the appends: made again, every item once.
        proxy = CuttingProxy(server.port, 200000)
        cut_url = "imaps://tester@localhost:%d/Cut" % proxy.port
        r = tarnwick(binary, work, cut_url, big, "--cafile", ca)
        if r.returncode != 0:
            problem("connection cut: exit %d: %s" % (r.returncode, r.stderr[-1000:]))
        if proxy.cuts != 1:
            problem("connection cut: the proxy cut %d times" % proxy.cuts)
        imap = connect(server, ca)
        ids = message_ids(imap, "Cut/Inbox")
        if len(ids) != expected["big"] or len(set(ids)) != len(ids):
            problem("connection cut: %d messages, %d distinct, the store %d" % (len(ids), len(set(ids)), expected["big"]))
        imap.logout()
    finally:
        server.stop()

    # A full account: the run stops with its own exit status and a clean summary.
    small = Dovecot(os.path.join(work, "small"), cert, key, quota="60k")
    try:
        r = tarnwick(binary, work, "imaps://tester@localhost:%d/Full" % small.port, big, "--cafile", ca)
        if r.returncode != 3 or "is full" not in r.stderr:
            problem("full quota: exit %d: %s" % (r.returncode, r.stderr[-1000:]))
        else:
            doc = json.loads(r.stdout)
            if not doc["stopped"] or doc["totals"]["failed"] < 1:
                problem("full quota: the summary %s" % doc["totals"])
    finally:
        small.stop()
    print("%d problems" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
