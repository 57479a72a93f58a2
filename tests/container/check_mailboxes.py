#!/usr/bin/env python3
"""Reads the output of `tarnwick convert --format mbox|maildir` back with Python's own mailbox
and email modules and compares every message with the .eml file of the same item.

usage: check_mailboxes.py [--client] EML_SUMMARY FORMAT_SUMMARY FORMAT
  EML_SUMMARY     the --json summary of a run of the same files with --format eml
  FORMAT_SUMMARY  the --json summary of the run to check
  FORMAT          mbox or maildir
  --client        also have a real mail client read the output, where it is installed: mutt
                  (driven through a pseudo-terminal) copies every message of each mbox file into
                  a Maildir; notmuch indexes the Maildirs and counts the files and their flags

Folders are paired by their place in the two summaries; items by their order in the folder
(the .eml index, the mbox order, the Maildir name's delivery count Q). An mboxrd reader takes one
'>' off every line that reads ">...From ", and mbox lines end in LF: both are undone before the
bytes are compared. Exit status 0 when every message matches, 1 otherwise.
"""
import email
import email.policy
import json
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile

QUOTED_FROM = re.compile(rb"^>(>*From )", re.M)
# The fields of the item's state the mbox output puts before each message's own bytes.
STATE_FIELDS = re.compile(rb"\A(?:(?:Status|X-Status|X-Keywords|X-Mozilla-Status2?): [^\n]*\n)+")


def eml_files(directory):
    names = [n for n in os.listdir(directory) if n.endswith(".eml")]
    index = re.compile(r"\((\d+)\)\.eml$")
    return [os.path.join(directory, n) for n in sorted(names, key=lambda n: int(index.search(n).group(1)))]


def mbox_messages(path):
    box = mailbox.mbox(path, create=False)
    out = []
    for key in box.keys():
        raw = STATE_FIELDS.sub(b"", box.get_bytes(key), count=1)
        # mboxrd: one '>' less on quoted From lines; LF back to the .eml writer's CR LF.
        raw = QUOTED_FROM.sub(rb"\1", raw)
        out.append((raw.replace(b"\n", b"\r\n"), box.get_message(key).get_flags()))
    box.close()
    return out


def maildir_messages(directory):
    box = mailbox.Maildir(directory, factory=None, create=False)
    if os.listdir(os.path.join(directory, "new")):
        raise AssertionError(directory + ": messages in new/")
    delivery = re.compile(r"Q(\d+)\.")
    keys = sorted(box.keys(), key=lambda k: int(delivery.search(k).group(1)))
    return [(box.get_bytes(k), box.get_message(k).get_flags()) for k in keys]


# Header fields mutt adds to a message it copies out of an mbox file.
MUTT_FIELDS = re.compile(rb"^(Content-Length|Lines|Status|X-Status|X-Keywords|X-Label|X-Mozilla-Status2?): [^\r\n]*\r\n",
                         re.M | re.I)


def mutt_copies(path, work):
    """Every message of the mbox file at `path` as mutt copies it out, in the file's order."""
    copy = os.path.join(work, "copy.mbox")
    target = os.path.join(work, "copied")
    shutil.rmtree(target, ignore_errors=True)
    shutil.copyfile(path, copy)  # mutt may write its read marks back; the output stays as it is
    # A missing ~/Mail would be asked about first, and the keys below would answer it.
    os.makedirs(os.path.join(work, "Mail"), exist_ok=True)
    settings = ("set mbox_type=Maildir confirmcreate=no confirmappend=no quit=yes wait_key=no auto_tag=yes "
                "sort=mailbox-order folder=%s" % os.path.join(work, "Mail"))
    keys = "T~A<enter>C%s<enter>q" % target
    command = "mutt -n -F /dev/null -f '%s' -e '%s' -e 'push \"%s\"'" % (copy, settings, keys)
    env = dict(os.environ, TERM="vt100", HOME=work)
    subprocess.run(["script", "-qec", command, "/dev/null"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)
    # Read messages go to cur/ with their flags, unread ones to new/.
    paths = [os.path.join(target, sub, n) for sub in ("new", "cur") if os.path.isdir(os.path.join(target, sub))
             for n in os.listdir(os.path.join(target, sub))]
    paths.sort(key=lambda p: int(re.search(r"_(\d+)\.", os.path.basename(p)).group(1)))
    out = []
    for path in paths:
        with open(path, "rb") as f:
            raw = f.read()
        raw = QUOTED_FROM.sub(rb"\1", raw.replace(b"\n", b"\r\n"))
        split = raw.find(b"\r\n\r\n")
        flags = path.rsplit(":2,", 1)[1] if ":2," in path else ""
        out.append((MUTT_FIELDS.sub(b"", raw[:split + 2]) + raw[split + 2:], "".join(c for c in flags if c in "FRS")))
    return out


def notmuch_check(root, work):
    """notmuch indexes the Maildir++ tree at `root`: every file, and the flags as tags. notmuch
    keeps one message per Message-ID, with the tags of all its files together (seen when any
    file is), so the expectation is built the same way."""
    messages = {}
    files = 0
    for d, subdirs, _ in os.walk(root):
        if "cur" not in subdirs:
            continue
        for name in os.listdir(os.path.join(d, "cur")):
            path = os.path.join(d, "cur", name)
            with open(path, "rb") as f:
                parsed = email.message_from_binary_file(f, policy=email.policy.compat32)
            key = (parsed.get("Message-ID") or "").strip() or path
            messages[key] = messages.get(key, "") + name.split(":2,", 1)[1]
            files += 1
    config = os.path.join(work, "notmuch-config")
    os.makedirs(os.path.join(work, "db"), exist_ok=True)
    with open(config, "w") as f:
        f.write("[database]\npath=%s\nmail_root=%s\n[new]\ntags=\n[maildir]\nsynchronize_flags=true\n"
                % (os.path.join(work, "db"), root))
    env = dict(os.environ, NOTMUCH_CONFIG=config, HOME=work)
    subprocess.run(["notmuch", "new", "--quiet"], env=env, check=True, capture_output=True, timeout=300)

    def count(output, query):
        result = subprocess.run(["notmuch", "count", "--output=" + output, query], env=env, check=True,
                                capture_output=True, text=True, timeout=60)
        return int(result.stdout)
    problems = []
    if count("files", "*") != files:
        problems.append("notmuch: %d files indexed, %d written" % (count("files", "*"), files))
    if count("messages", "*") != len(messages):
        problems.append("notmuch: %d messages, %d Message-IDs" % (count("messages", "*"), len(messages)))
    for tag, flag in (("unread", None), ("replied", "R"), ("passed", "P"), ("flagged", "F"), ("draft", "D")):
        expected = sum(1 for f in messages.values() if ("S" not in f if flag is None else flag in f))
        got = count("messages", "tag:" + tag)
        if got != expected:
            problems.append("notmuch: tag:%s on %d messages of %s, flags say %d" % (tag, got, root, expected))
    return problems


def main():
    args = sys.argv[1:]
    client = "--client" in args
    args = [a for a in args if a != "--client"]
    eml_summary, summary, fmt = args
    work = tempfile.mkdtemp(prefix="check-mailboxes-")
    clients = []
    with open(eml_summary) as f:
        eml_doc = json.load(f)
    with open(summary) as f:
        doc = json.load(f)
    problems = []
    checked = 0
    for eml_file, file in zip(eml_doc["files"], doc["files"], strict=True):
        for eml_folder, folder in zip(eml_file["folders"], file["folders"], strict=True):
            if eml_folder["path"] != folder["path"]:
                problems.append("folders differ: %s, %s" % (eml_folder["path"], folder["path"]))
                continue
            emls = eml_files(eml_folder["directory"])
            if fmt == "mbox":
                got = mbox_messages(folder["directory"])
            else:
                got = maildir_messages(folder["directory"])
            if len(got) != len(emls) or len(got) != folder["saved"]:
                problems.append("%s: %d messages, %d .eml files, %d saved" %
                                (folder["path"], len(got), len(emls), folder["saved"]))
                continue
            if client and fmt == "mbox" and shutil.which("mutt") and shutil.which("script"):
                copied = mutt_copies(folder["directory"], work)
                if "mutt" not in clients:
                    clients.append("mutt")
                expected = []
                for path in emls:
                    with open(path, "rb") as f:
                        expected.append(f.read())
                if [c[0] for c in copied] != expected:
                    problems.append("%s: mutt copied %d messages, not the %d .eml files' bytes" %
                                    (folder["path"], len(copied), len(expected)))
                # The state mutt read from Status and X-Status, as the flags of its copies.
                states = ["".join(f for f, s in (("F", "F"), ("R", "A"), ("S", "R")) if s in flags)
                          for _, flags in got]
                if [c[1] for c in copied] != states:
                    problems.append("%s: mutt read the flags %s, the file says %s" %
                                    (folder["path"], [c[1] for c in copied], states))
            for path, (raw, _) in zip(emls, got):
                with open(path, "rb") as f:
                    expected = f.read()
                if raw != expected:
                    problems.append("%s: bytes differ from %s" % (folder["path"], path))
                    continue
                parsed = email.message_from_bytes(raw, policy=email.policy.default)
                if parsed.get("Message-ID") != email.message_from_bytes(expected, policy=email.policy.default).get("Message-ID"):
                    problems.append("%s: Message-ID differs" % path)
                checked += 1
    if client and fmt == "maildir" and shutil.which("notmuch"):
        clients.append("notmuch")
        roots = sorted({f["output_directory"] for f in doc["files"]})
        for i, root in enumerate(roots):
            os.makedirs(os.path.join(work, str(i)))
            problems += notmuch_check(root, os.path.join(work, str(i)))
    shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print(p)
    print("%d messages match their .eml files, %d problems; clients: %s" %
          (checked, len(problems), ", ".join(clients) or "none"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
