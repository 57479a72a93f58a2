#!/usr/bin/env python3
"""Has real mail and contacts programs read the output of `tarnwick convert`: Dovecot serving the
Maildir (its default layout, modified UTF-7 names), the UTF-8 Maildir (`:UTF-8`) and the mbox tree
over IMAP on 127.0.0.1, read with imaplib; `doveadm import` into an empty mailbox; mu indexing the
Maildir; mutt copying each mbox file without a screen; khard listing the vCards of the contacts.

usage: check_mail_programs.py WORK EML MAILDIR MAILDIR_UTF8 MBOX [EML_AGAIN]
  WORK           an empty scratch folder, removed by the caller
  EML ...        the --json summaries of runs of the same files with --format eml, maildir,
                 maildir-utf8 and mbox; EML_AGAIN of a second eml run (vCard UIDs must not move)

Folders are paired by their place in the summaries, items by their order in the folder. Every
item must be in the folder of the same store path, with the bytes of its .eml file, the flags its
Maildir file name carries and, as INTERNALDATE, its Maildir file's time. Exit status 0 when all
match, 1 otherwise, 77 when Dovecot is not installed. A program that is not installed is named
and its part passed over.
"""
import base64
import email
import email.policy
import imaplib
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import dovecot_server  # noqa: E402
from dovecot_server import DOVECOT  # noqa: E402
QUOTED_FROM = re.compile(rb"^>(>*From )", re.M)
MOZILLA_FIELDS = re.compile(rb"\A(?:X-Mozilla-Status2?: [^\r\n]*\r\n)+")
# P (passed) has no IMAP flag: Dovecot serves it as the keyword of letter a, $Forwarded.
MAILDIR_FLAGS = {"D": "\\Draft", "F": "\\Flagged", "R": "\\Answered", "S": "\\Seen", "a": "$Forwarded"}
problems = []
skipped = []


def problem(text):
    problems.append(text)


def utf7_decode(name):
    out, i = "", 0
    while i < len(name):
        if name[i] != "&":
            out += name[i]
            i += 1
            continue
        end = name.index("-", i)
        chunk = name[i + 1:end]
        if not chunk:
            out += "&"
        else:
            data = base64.b64decode(chunk.replace(",", "/") + "=" * (-len(chunk) % 4))
            out += data.decode("utf-16-be")
        i = end + 1
    return out


def utf7_encode(name):
    out, run = "", ""
    for ch in name + "\0":
        if ch != "\0" and not (" " <= ch <= "~"):
            run += ch
            continue
        if run:
            out += "&" + base64.b64encode(run.encode("utf-16-be")).decode().rstrip("=").replace("/", ",") + "-"
            run = ""
        if ch == "&":
            out += "&-"
        elif ch != "\0":
            out += ch
    return out


def eml_files(directory):
    names = [n for n in os.listdir(directory) if n.endswith(".eml")]
    index = re.compile(r"\((\d+)\)\.eml$")
    return [os.path.join(directory, n) for n in sorted(names, key=lambda n: int(index.search(n).group(1)))]


def maildir_files(directory):
    delivery = re.compile(r"Q(\d+)\.")
    cur = os.path.join(directory, "cur")
    return [os.path.join(cur, n) for n in sorted(os.listdir(cur), key=lambda n: int(delivery.search(n).group(1)))]


class Expected:
    """Per folder of the store, in summary order: its path, its items' bytes, flags and dates."""

    def __init__(self, eml_doc, maildir_doc):
        self.folders = []
        for eml_file, md_file in zip(eml_doc["files"], maildir_doc["files"], strict=True):
            for eml_folder, md_folder in zip(eml_file["folders"], md_file["folders"], strict=True):
                emls = eml_files(eml_folder["directory"]) if eml_folder["saved"] else []
                files = maildir_files(md_folder["directory"]) if md_folder["saved"] else []
                items = []
                for eml, md in zip(emls, files):
                    with open(eml, "rb") as f:
                        raw = f.read()
                    flags = {MAILDIR_FLAGS[c] for c in md.rsplit(":2,", 1)[1] if c in MAILDIR_FLAGS}
                    items.append((raw, flags, int(os.stat(md).st_mtime)))
                if len(items) != len(emls) or len(emls) != eml_folder["saved"]:
                    problem("%s: %d .eml files, %d Maildir files" % (eml_folder["path"], len(emls), len(files)))
                self.folders.append({"path": eml_folder["path"], "items": items})


def maildir_vname(root, directory):
    """The IMAP name Dovecot's Maildir++ layout gives the Maildir `directory` below `root`."""
    name = os.path.relpath(directory, root)
    if name == ".":
        return "INBOX"
    assert name.startswith(".")
    return name[1:].replace(".", "/")


class Dovecot(dovecot_server.Dovecot):
    """A Dovecot of its own over `location`: plain IMAP on 127.0.0.1, one user, password "pw"."""

    def __init__(self, work, location):
        super().__init__(work, location, "pw")


def imap_check(label, server, expected, vnames, mbox):
    """Every folder `vnames[i]` (UTF-8) holds folder i's items: bytes, flags, INTERNALDATE."""
    imap = imaplib.IMAP4("127.0.0.1", server.port)
    imap.login("tester", "pw")
    listed = set()
    for line in imap.list()[1]:
        match = re.match(rb'\((.*?)\) "/" (.*)$', line)
        name = match.group(2).decode()
        if name.startswith('"'):
            name = name[1:-1].replace('\\"', '"').replace("\\\\", "\\")
        listed.add(utf7_decode(name))
    checked = 0
    for folder, vname in zip(expected.folders, vnames):
        if vname is None:
            continue
        if vname not in listed:
            problem("%s: %s (%s) is not listed" % (label, vname, folder["path"]))
            continue
        quoted = '"' + utf7_encode(vname).replace("\\", "\\\\").replace('"', '\\"') + '"'
        typ, data = imap.select(quoted, readonly=True)
        if typ != "OK":
            problem("%s: %s (%s) does not open: %s" % (label, vname, folder["path"], data))
            continue
        items = folder["items"]
        if int(data[0]) != len(items):
            problem("%s: %s holds %s messages, the store folder %d" % (label, vname, data[0].decode(), len(items)))
            continue
        if not items:
            continue
        typ, data = imap.fetch("1:*", "(FLAGS INTERNALDATE BODY.PEEK[])")
        fetched = [d for d in data if isinstance(d, tuple)]
        for n, ((meta, body), (raw, flags, mtime)) in enumerate(zip(fetched, items), 1):
            if mbox:
                body = QUOTED_FROM.sub(rb"\1", MOZILLA_FIELDS.sub(b"", body, count=1))
            if body != raw:
                problem("%s: %s message %d: bytes differ from the .eml file" % (label, vname, n))
            got = set(re.search(rb"FLAGS \(([^)]*)\)", meta).group(1).decode().split()) - {"\\Recent"}
            if mbox:
                # Dovecot takes X-Keywords only for keywords an X-IMAPbase field of the file's
                # first message declares, with the UIDs it then trusts; the file has none.
                flags = flags - {"$Forwarded"}
            if got != flags:
                problem("%s: %s message %d: flags %s, the item's %s" % (label, vname, n, sorted(got), sorted(flags)))
            date = imaplib.Internaldate2tuple(meta)
            if date is None or int(time.mktime(date)) != mtime:
                problem("%s: %s message %d: INTERNALDATE %s, the item's date %s" %
                        (label, vname, n, date and time.strftime("%F %T", date),
                         time.strftime("%F %T", time.localtime(mtime))))
            checked += 1
    imap.logout()
    return checked


def copy_tree(source, target):
    shutil.copytree(source, target, symlinks=True)


def dovecot_maildir(work, expected, doc, layout, label):
    roots = sorted({f["output_directory"] for f in doc["files"]})
    total = 0
    for i, root in enumerate(roots):
        scratch = os.path.join(work, "%s-%d" % (label, i))
        os.makedirs(scratch)
        mail = os.path.join(scratch, "mail")
        copy_tree(root, mail)
        server = Dovecot(scratch, "maildir:%s%s" % (mail, layout))
        try:
            vnames = []
            for f_doc in doc["files"]:
                for folder in f_doc["folders"]:
                    if f_doc["output_directory"] != root:
                        vnames.append(None)
                        continue
                    vname = maildir_vname(root, folder["directory"])
                    vnames.append(utf7_decode(vname) if not layout else vname)
            total += imap_check(label, server, expected, vnames, False)
            # Every folder the store has opens, empty ones too, and each is named as in the store
            # where the name needs no mapping.
            for folder in (f for f_doc in doc["files"] for f in f_doc["folders"] if f_doc["output_directory"] == root):
                levels = folder["path"].split("\\")[1:]
                if not levels or not all(re.fullmatch(r"[^./\\~*?\"<>|:]+", l) for l in levels):
                    continue
                if levels[0].lower() == "inbox":
                    levels[0] = "INBOX"
                vname = maildir_vname(root, folder["directory"])
                vname = utf7_decode(vname) if not layout else vname
                if vname != "/".join(levels) and not re.search(r" \(\d+\)$", vname):
                    problem("%s: %s is served as %s" % (label, folder["path"], vname))
        finally:
            server.stop()
    return total


def dovecot_mbox(work, expected, doc):
    total = 0
    roots = sorted({f["output_directory"] for f in doc["files"]})
    for i, root in enumerate(roots):
        scratch = os.path.join(work, "mbox-%d" % i)
        os.makedirs(scratch)
        mail = os.path.join(scratch, "mail")
        copy_tree(root, mail)
        inbox = os.path.join(scratch, "inbox")
        open(inbox, "w").close()
        server = Dovecot(scratch, "mbox:%s:INBOX=%s:UTF-8" % (mail, inbox))
        try:
            vnames = []
            for f_doc in doc["files"]:
                for folder in f_doc["folders"]:
                    vnames.append(os.path.relpath(folder["directory"], root)
                                  if f_doc["output_directory"] == root else None)
            total += imap_check("Dovecot mbox", server, expected, vnames, True)
        finally:
            server.stop()
    return total


def doveadm_import(work, expected, doc):
    """doveadm import of each Maildir into an empty mailbox: every item arrives."""
    roots = sorted({f["output_directory"] for f in doc["files"]})
    scratch = os.path.join(work, "import")
    os.makedirs(scratch)
    sources = []
    for i, root in enumerate(roots):
        sources.append(os.path.join(scratch, "source-%d" % i))
        copy_tree(root, sources[-1])
    os.makedirs(os.path.join(scratch, "mail"))
    server = Dovecot(scratch, "maildir:%s/mail" % scratch)
    try:
        for i, source in enumerate(sources):
            done = server.doveadm("import", "-u", "tester", "maildir:" + source, "store%d" % i, "all")
            if done.returncode != 0:
                problem("doveadm import %s: exit %d: %s" % (roots[i], done.returncode, done.stderr.strip()))
        status = server.doveadm("-f", "flow", "mailbox", "status", "-u", "tester", "messages", "*")
        got = sum(int(m) for m in re.findall(r"messages=(\d+)", status.stdout))
        want = sum(len(f["items"]) for f in expected.folders)
        if got != want:
            problem("doveadm import: %d messages arrived of %d\n%s" % (got, want, status.stdout + status.stderr))
    finally:
        server.stop()


def mu_check(work, expected, doc):
    if not shutil.which("mu"):
        skipped.append("mu")
        return
    flags = [f for folder in expected.folders for (_, f, _) in folder["items"]]
    for i, root in enumerate(sorted({f["output_directory"] for f in doc["files"]})):
        home = os.path.join(work, "mu-%d" % i)
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=home)
        subprocess.run(["mu", "init", "--muhome", home, "--maildir", root], env=env, check=True,
                       capture_output=True, timeout=120)
        subprocess.run(["mu", "index", "--muhome", home], env=env, check=True, capture_output=True, timeout=600)

        def count(query):
            done = subprocess.run(["mu", "find", "--muhome", home, "--fields", "l", query],
                                  env=env, capture_output=True, text=True, timeout=120)
            return len(done.stdout.splitlines()) if done.returncode == 0 else 0
        files = sum(1 for d, _, names in os.walk(root) if os.path.basename(d) == "cur" for _ in names)
        if len(doc["files"]) == 1:
            if count("maildir:/ OR NOT maildir:/") != files:
                problem("mu: %d messages found, %d files" % (count("maildir:/ OR NOT maildir:/"), files))
            for query, flag in (("flag:unread", None), ("flag:replied", "\\Answered"), ("flag:passed", None),
                                ("flag:flagged", "\\Flagged"), ("flag:draft", "\\Draft")):
                if flag is None and query == "flag:passed":
                    want = sum(1 for f in flags if "$Forwarded" in f)
                elif flag is None:
                    want = sum(1 for f in flags if "\\Seen" not in f)
                else:
                    want = sum(1 for f in flags if flag in f)
                if count(query) != want:
                    problem("mu: %s finds %d messages, the flags say %d" % (query, count(query), want))


def khard_check(work, eml_doc, again_doc):
    """The vCards of every contact and list, one file each in a vdir, as khard lists them."""
    cards = {}
    for doc in (eml_doc, again_doc):
        found = []
        for f_doc in doc["files"] if doc else []:
            for folder in f_doc["folders"]:
                if not folder["saved"]:
                    continue
                for path in eml_files(folder["directory"]):
                    with open(path, "rb") as f:
                        message = email.message_from_binary_file(f, policy=email.policy.default)
                    for part in message.walk():
                        if part.get_content_type() == "text/vcard":
                            text = part.get_content()
                            found += re.findall(r"BEGIN:VCARD\r?\n.*?END:VCARD\r?\n", text, re.S)
        cards[doc is again_doc] = found
    found = cards[False]
    if again_doc is not None and cards[True] != found:
        problem("vCards differ between two runs of the same store")
    uids = [re.search(r"^UID:(.*?)\r?$", c, re.M) for c in found]
    if not all(uids):
        problem("vCards without a UID: %d" % sum(1 for u in uids if not u))
        return
    uids = [u.group(1) for u in uids]
    if len(set(uids)) != len(uids):
        problem("vCard UIDs repeat")
    groups = {}
    for card, uid in zip(found, uids):
        if re.search(r"^KIND:group\r?$", card, re.M):
            groups[uid] = re.findall(r"^MEMBER:(.*?)\r?$", card, re.M)
            for member in groups[uid]:
                if member not in uids:
                    problem("group %s names member %s, of which there is no card" % (uid, member))
    if not shutil.which("khard"):
        skipped.append("khard")
        return
    vdir = os.path.join(work, "contacts")
    os.makedirs(vdir)
    for n, card in enumerate(found):
        with open(os.path.join(vdir, "%d.vcf" % n), "w", newline="") as f:
            f.write(card)
    config = os.path.join(work, "khard.conf")
    with open(config, "w") as f:
        f.write("[addressbooks]\n[[pst]]\npath = %s\n[general]\ndefault_action = list\n"
                "[contact table]\nshow_uids = yes\nshow_kinds = yes\n" % vdir)
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, EDITOR="true")
    done = subprocess.run(["khard", "-c", config, "list", "--parsable", "--fields", "uid,name,kind"],
                          env=env, capture_output=True, text=True, timeout=120)
    rows = [line.split("\t") for line in done.stdout.splitlines() if line.strip()]
    listed = {row[0]: row for row in rows}
    if done.returncode != 0 or "has no UID" in done.stderr or "Error" in done.stderr:
        problem("khard: exit %d: %s" % (done.returncode, done.stderr.strip()[-500:]))
    for uid in uids:
        # khard lists a UID by as many leading characters as tell it apart; full ones here.
        row = next((r for key, r in listed.items() if uid.startswith(key) or key.startswith(uid)), None)
        if row is None:
            problem("khard does not list the card %s" % uid)
        elif (uid in groups) != (row[-1].strip() == "group"):
            problem("khard lists %s as %s" % (uid, row[-1]))
    print("khard: %d cards listed of %d, %d groups" % (len(rows), len(found), len(groups)))


def main():
    args = sys.argv[1:]
    work, eml_summary, maildir_summary, utf8_summary, mbox_summary = args[:5]
    again_summary = args[5] if len(args) > 5 else None
    if not os.path.exists(DOVECOT) or not shutil.which("doveadm"):
        print("Dovecot is not installed (scripts/install-deps --tests installs dovecot-imapd)")
        return 77
    docs = []
    for path in (eml_summary, maildir_summary, utf8_summary, mbox_summary, again_summary):
        if path is None:
            docs.append(None)
            continue
        with open(path) as f:
            docs.append(json.load(f))
    eml_doc, maildir_doc, utf8_doc, mbox_doc, again_doc = docs
    expected = Expected(eml_doc, maildir_doc)
    counts = {
        "Dovecot Maildir": dovecot_maildir(work, expected, maildir_doc, "", "Dovecot Maildir"),
        "Dovecot Maildir :UTF-8": dovecot_maildir(work, expected, utf8_doc, ":UTF-8", "Dovecot Maildir UTF-8"),
        "Dovecot mbox :UTF-8": dovecot_mbox(work, expected, mbox_doc),
    }
    doveadm_import(work, expected, maildir_doc)
    mu_check(work, expected, utf8_doc)
    khard_check(work, eml_doc, again_doc)
    for p in problems:
        print(p)
    total = sum(len(f["items"]) for f in expected.folders)
    print("; ".join("%s: %d of %d items" % (k, v, total) for k, v in counts.items()))
    print("%d problems; not installed: %s" % (len(problems), ", ".join(skipped) or "none"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
