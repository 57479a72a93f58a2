#!/usr/bin/env python3
"""Checks .eml files the way an independent reader sees them.

Usage:
    check_eml.py [--allow-8bit] [--quiet] PATH [PATH ...]

PATH is an .eml file or a folder, searched recursively for *.eml. Each file is
  1. checked as bytes: every line ends in CRLF, no bare CR or LF, no NUL, no line
     over 998 octets, and (unless --allow-8bit) no byte above 0x7F;
  2. parsed with Python's email package (policy.default); every defect the parser
     registers on any part or header, nested messages included, is a failure, and so
     is an undecodable base64 body or a missing MIME-Version. One exception: the
     RFC 2047 words of a Content-Type `name="=?...?="` fallback (see FALLBACK_DEFECTS);
  3. parsed with GMime as well (Debian's gir1.2-gmime-3.0 through python3-gi; strict
     parameter, RFC 2047 and address modes), a parser written apart from Python's:
     a file GMime cannot read, or where the two disagree on the subject, the From, To
     and Cc addresses, or the leaf parts (type, file name, decoded bytes), fails. When
     the running Python has no GMime bindings the script runs itself again under
     Debian's /usr/bin/python3, which has them once the packages are installed; without
     them this step is skipped with a message;
  4. compared with NAME.expect.json beside NAME.eml when that file exists (without
     it, steps 1 to 3 alone are the check). Every key is optional:
       "subject":  decoded Subject, exact
       "from", "to", "cc", "bcc", "reply_to": list of addr-specs, compared
                   case-insensitively and in order
       "text":     the plain body (first text/plain part that is not an attachment),
                   line ends as "\n", trailing white space of the whole text ignored
       "text_contains", "html_contains": lists of substrings of the plain / HTML body
       "html_lacks": list of substrings the HTML body must not hold
       "headers":  {"Name": "decoded value"} for any other header, exact
       "attachments": list, in order, of the message's own attachment parts (parts
                   with a file name, or a Content-Disposition, that are not the body),
                   nested messages excluded; each a dict with any of "filename",
                   "content_type", "disposition", "sha256" (of the decoded bytes),
                   "size" (decoded length), "contains" (substring of the decoded text)
       "attachments_include": list of such dicts (keys "filename", "size", "sha256")
                   each of which must match a different attachment part, in any order
       "embedded": list of expectations (same keys) for the message/rfc822 parts, in
                   order, each checked recursively.
       "occurrences": the local start times ("YYYYMMDDTHHMMSS", or "YYYYMMDD" for dates) of
                   the first recurring series of the calendar part, its RRULE expanded with
                   dateutil, EXDATEs removed and RECURRENCE-IDs moved to their VEVENT's DTSTART;
                   a series without end is compared over the listed count only.
       "content_type": the top-level type and its parameters, {"type": "multipart/report",
                   "report-type": "delivery-status", ...}, each compared exactly
       "report":   the machine part of a multipart/report: {"type": "message/delivery-status"
                   or "message/disposition-notification", "fields": {...} (per-message fields),
                   "recipients": [{...}, ...] (per-recipient field blocks, in order)}, values
                   compared exactly; and "original": the type of the report's third part
       "calendar": {"method": ..., "component": "VEVENT" (the first one of that name is checked),
                   "props": {"NAME": "value as written"}, "organizer": "mailto:...",
                   "attendees": [{"address": "mailto:...", "PARTSTAT": ...}, ...] in order}
  5. every text/calendar part (anywhere, expectation or not) parsed with python3-icalendar:
     it must parse, every VEVENT and VTODO must have a UID and DTSTART, and every TZID used
     must be defined by a VTIMEZONE of the same object.
Exit status 0 when every file passes, 1 otherwise; one line per problem on stdout, a
summary on stderr.
"""
import email
import email.policy
import hashlib
import json
import os
import sys

ATTACHMENT_DISPOSITIONS = ("attachment", "inline")

try:
    import icalendar
    from dateutil.rrule import rrulestr
except ImportError:
    # Debian's python3-icalendar and python3-dateutil, when the python3 first on PATH is not
    # the system's own.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import icalendar
        from dateutil.rrule import rrulestr
    except ImportError:
        icalendar = None


def check_bytes(data, allow_8bit):
    problems = []
    if b"\0" in data:
        problems.append("NUL byte in file")
    if not allow_8bit and any(b > 0x7F for b in data):
        problems.append("8-bit byte in file")
    lines = data.split(b"\r\n")
    if lines and lines[-1] != b"":
        problems.append("file does not end with CRLF")
    for number, line in enumerate(lines, 1):
        if b"\r" in line or b"\n" in line:
            problems.append("bare CR or LF on line %d" % number)
            break
        if len(line) > 998:
            problems.append("line %d longer than 998 octets (%d)" % (number, len(line)))
            break
    return problems


def own_parts(msg):
    """The parts of one message, not descending into message/rfc822."""
    stack = [msg]
    while stack:
        part = stack.pop(0)
        yield part
        if part.get_content_type() == "message/rfc822":
            continue
        if part.is_multipart():
            stack[0:0] = part.get_payload()


def all_parts(msg):
    stack = [msg]
    while stack:
        part = stack.pop(0)
        yield part
        if part.is_multipart():
            stack[0:0] = part.get_payload()


# The writer adds `name="=?UTF-8?B?...?="` to Content-Type beside the RFC 2231 filename*
# because many mail readers know only that form; RFC 2047 does not allow encoded words in
# quoted strings and the parser says so. Those two findings, on that parameter of a name that is
# not plain ASCII, are expected; an ASCII name has no reason to be encoded at all.
FALLBACK_DEFECTS = ("encoded word inside quoted string", "missing trailing whitespace after encoded-word")


def is_name_fallback(name, raw, defect, value):
    if name.lower() != "content-type":
        return False
    if str(defect) not in FALLBACK_DEFECTS or 'name="=?' not in "".join(str(raw).split()):
        return False
    fallback = getattr(value, "params", {}).get("name") or ""
    return not fallback.isascii()


def collect_defects(msg):
    problems = []
    for part in all_parts(msg):
        if not part.is_multipart():
            try:
                part.get_payload(decode=True)
            except Exception as exc:  # noqa: BLE001 - any failure to decode is a finding
                problems.append("body of %s cannot be decoded: %s" % (part.get_content_type(), exc))
        for (name, value), (_raw_name, raw) in zip(part.items(), part.raw_items()):
            for defect in getattr(value, "defects", ()):
                if is_name_fallback(name, raw, defect, value):
                    continue
                problems.append("header %s: %s (%s)" % (name, type(defect).__name__, defect))
        for defect in part.defects:
            problems.append("%s part: %s" % (part.get_content_type(), type(defect).__name__))
    return problems


def is_attachment(part, body_parts):
    if part.is_multipart() and part.get_content_type() != "message/rfc822":
        return False
    if part in body_parts:
        return False
    return part.get_content_disposition() in ATTACHMENT_DISPOSITIONS or part.get_filename() is not None


def body_parts(msg):
    """The plain and HTML body parts: the first text/plain and text/html outside attachments."""
    plain = html = None
    for part in own_parts(msg):
        if part.get_content_disposition() in ATTACHMENT_DISPOSITIONS and part.get_content_type() not in (
            "text/plain",
            "text/html",
        ):
            continue
        if part.get_filename() is not None or part.get_content_disposition() == "attachment":
            continue
        if part.get_content_type() == "text/plain" and plain is None:
            plain = part
        elif part.get_content_type() == "text/html" and html is None:
            html = part
    return plain, html


def addresses(msg, name):
    header = msg[name]
    if header is None:
        return []
    return [a.addr_spec.lower() for a in getattr(header, "addresses", ()) if a.addr_spec and a.addr_spec != "<>"]


def text_of(part):
    if part is None:
        return None
    return part.get_content().replace("\r\n", "\n")


def attachment_matches(part, exp):
    data = part.get_payload(decode=True) or b""
    if "filename" in exp and part.get_filename() != exp["filename"]:
        return False
    if "size" in exp and len(data) != exp["size"]:
        return False
    return "sha256" not in exp or hashlib.sha256(data).hexdigest() == exp["sha256"]


def calendar_parts(msg):
    return [p for p in all_parts(msg) if p.get_content_type() == "text/calendar"]


def calendar_problems(part):
    if icalendar is None:
        return ["text/calendar part not checked: python3-icalendar and python3-dateutil are not installed"]
    try:
        cal = icalendar.Calendar.from_ical(part.get_payload(decode=True).decode("utf-8"))
    except Exception as exc:  # noqa: BLE001 - any parser failure is a finding
        return ["text/calendar part does not parse: %s" % exc]
    problems = []
    zones = {str(z.get("TZID")) for z in cal.walk("VTIMEZONE")}
    for comp in cal.walk():
        if comp.name in ("VEVENT", "VTODO"):
            for prop in ("UID", "DTSTART") if comp.name == "VEVENT" else ("UID",):
                if prop not in comp:
                    problems.append("%s without %s" % (comp.name, prop))
        for name, value in comp.property_items(recursive=False):
            tzid = getattr(value, "params", {}).get("TZID") if hasattr(value, "params") else None
            if tzid is not None and str(tzid) not in zones:
                problems.append("%s uses TZID %r that no VTIMEZONE defines" % (name, str(tzid)))
    return problems


def raw_value(comp, name):
    """The property's value as written (local time, no zone applied) and its TZID."""
    prop = comp.get(name)
    if prop is None:
        return None, None
    props = prop if isinstance(prop, list) else [prop]
    return [p.to_ical().decode() for p in props], props[0].params.get("TZID")


def occurrences(cal, limit):
    from datetime import datetime

    events = list(cal.walk("VEVENT")) + list(cal.walk("VTODO"))
    master = next((e for e in events if "RRULE" in e and "RECURRENCE-ID" not in e), None)
    if master is None:
        return None
    (start,), tzid = raw_value(master, "DTSTART")
    fmt = "%Y%m%dT%H%M%S" if "T" in start else "%Y%m%d"
    first = datetime.strptime(start, fmt)
    rule = master["RRULE"].to_ical().decode()
    if tzid is not None and "UNTIL=" in rule and rule.split("UNTIL=")[1][:16].endswith("Z"):
        # UNTIL is UTC when DTSTART has a zone: the zone's own rules give the start its offset.
        zone = next(z for z in cal.walk("VTIMEZONE") if str(z["TZID"]) == str(tzid)).to_tz()
        first = zone.localize(first) if hasattr(zone, "localize") else first.replace(tzinfo=zone)
    times = []
    for t in rrulestr(rule, dtstart=first):
        times.append(t.strftime(fmt))
        if len(times) >= limit:
            break
    removed = set()
    for ex in master.get("EXDATE", []) if isinstance(master.get("EXDATE"), list) else [master.get("EXDATE")]:
        if ex is not None:
            removed.update(v.strip() for v in ex.to_ical().decode().split(","))
    moved = {}
    for e in events:
        if "RECURRENCE-ID" in e:
            (rid,), _ = raw_value(e, "RECURRENCE-ID")
            (dt,), _ = raw_value(e, "DTSTART")
            moved[rid] = dt
    return [moved.get(t, t) for t in times if t not in removed]


def compare(msg, expect, where):
    problems = []
    if "subject" in expect and str(msg["subject"] or "") != expect["subject"]:
        problems.append("%s: subject %r, expected %r" % (where, str(msg["subject"] or ""), expect["subject"]))
    for key, header in (("from", "from"), ("to", "to"), ("cc", "cc"), ("bcc", "bcc"), ("reply_to", "reply-to")):
        if key in expect:
            got = addresses(msg, header)
            want = [a.lower() for a in expect[key]]
            if got != want:
                problems.append("%s: %s %r, expected %r" % (where, header, got, want))
    for name, value in expect.get("headers", {}).items():
        got = msg[name]
        if got is None or str(got) != value:
            problems.append("%s: header %s %r, expected %r" % (where, name, None if got is None else str(got), value))
    plain, html = body_parts(msg)
    if "text" in expect:
        got = text_of(plain)
        if got is None or got.rstrip() != expect["text"].rstrip():
            problems.append("%s: plain body %r, expected %r" % (where, got, expect["text"]))
    for key, part in (("text_contains", plain), ("html_contains", html)):
        body = text_of(part)
        for needle in expect.get(key, ()):
            if body is None or needle not in body:
                problems.append("%s: %s lacks %r" % (where, "plain body" if part is plain else "HTML body", needle))
    for needle in expect.get("html_lacks", ()):
        body = text_of(html)
        if body is not None and needle in body:
            problems.append("%s: HTML body holds %r" % (where, needle))
    bodies = {id(p) for p in (plain, html) if p is not None}
    atts = [
        p
        for p in own_parts(msg)
        if p is not msg and id(p) not in bodies and is_attachment(p, ()) and p.get_content_type() != "message/rfc822"
    ]
    if "attachments" in expect:
        want = expect["attachments"]
        if len(atts) != len(want):
            problems.append(
                "%s: %d attachments %r, expected %d"
                % (where, len(atts), [a.get_filename() for a in atts], len(want))
            )
        for index, (part, exp) in enumerate(zip(atts, want)):
            data = part.get_payload(decode=True) or b""
            label = "%s: attachment %d" % (where, index + 1)
            if "filename" in exp and part.get_filename() != exp["filename"]:
                problems.append("%s name %r, expected %r" % (label, part.get_filename(), exp["filename"]))
            if "content_type" in exp and part.get_content_type() != exp["content_type"]:
                problems.append("%s type %r, expected %r" % (label, part.get_content_type(), exp["content_type"]))
            if "disposition" in exp and part.get_content_disposition() != exp["disposition"]:
                problems.append(
                    "%s disposition %r, expected %r" % (label, part.get_content_disposition(), exp["disposition"])
                )
            if "size" in exp and len(data) != exp["size"]:
                problems.append("%s size %d, expected %d" % (label, len(data), exp["size"]))
            if "sha256" in exp and hashlib.sha256(data).hexdigest() != exp["sha256"]:
                problems.append("%s bytes differ (sha256)" % label)
            if "contains" in exp and exp["contains"] not in data.decode("utf-8", "replace"):
                problems.append("%s lacks %r" % (label, exp["contains"]))
    if "attachments_include" in expect:
        unused = list(atts)
        for exp in expect["attachments_include"]:
            match = next((p for p in unused if attachment_matches(p, exp)), None)
            if match is None:
                problems.append("%s: no attachment matches %r" % (where, exp))
            else:
                unused.remove(match)
    if "occurrences" in expect:
        parts = calendar_parts(msg)
        if not parts or icalendar is None:
            problems.append("%s: no calendar part to expand" % where)
        else:
            want = expect["occurrences"]
            cal = icalendar.Calendar.from_ical(parts[0].get_payload(decode=True).decode("utf-8"))
            got = occurrences(cal, len(want) + 5)
            if got is None or got[: len(want)] != want or ("never_ends" not in expect and len(got) != len(want)):
                problems.append("%s: occurrences %r, expected %r" % (where, got, want))
    if "content_type" in expect:
        want = dict(expect["content_type"])
        if msg.get_content_type() != want.pop("type", msg.get_content_type()):
            problems.append("%s: content type %r, expected %r" % (where, msg.get_content_type(), expect["content_type"]))
        for name, value in want.items():
            if msg.get_param(name) != value:
                problems.append("%s: parameter %s %r, expected %r" % (where, name, msg.get_param(name), value))
    if "report" in expect:
        problems += report_problems(msg, expect["report"], where)
    if "calendar" in expect:
        problems += calendar_expect_problems(msg, expect["calendar"], where)
    if "embedded" in expect:
        inner = [p for p in own_parts(msg) if p is not msg and p.get_content_type() == "message/rfc822"]
        if len(inner) != len(expect["embedded"]):
            problems.append("%s: %d embedded messages, expected %d" % (where, len(inner), len(expect["embedded"])))
        for index, (part, exp) in enumerate(zip(inner, expect["embedded"])):
            payload = part.get_payload()
            nested = payload[0] if isinstance(payload, list) else payload
            problems += compare(nested, exp, "%s > embedded %d" % (where, index + 1))
    return problems


def field_blocks(part):
    """The header blocks of a delivery-status or disposition-notification part, as dicts."""
    payload = part.get_payload()
    if isinstance(payload, list):
        blocks = payload
    else:
        raw = part.get_payload(decode=True) or b""
        blocks = [email.message_from_bytes(b, policy=email.policy.default) for b in raw.split(b"\r\n\r\n") if b.strip()]
    return [{k: str(v) for k, v in block.items()} for block in blocks]


def report_problems(msg, expect, where):
    if msg.get_content_type() != "multipart/report" or not msg.is_multipart():
        return ["%s: not a multipart/report but %s" % (where, msg.get_content_type())]
    parts = msg.get_payload()
    if len(parts) not in (2, 3):
        return ["%s: a report of %d parts" % (where, len(parts))]
    problems = []
    machine = parts[1]
    if machine.get_content_type() != expect.get("type", machine.get_content_type()):
        problems.append("%s: report part %s, expected %s" % (where, machine.get_content_type(), expect["type"]))
    if str(machine.get("content-transfer-encoding", "7bit")).lower() != "7bit":
        problems.append("%s: report part not in 7bit" % where)
    blocks = field_blocks(machine)
    if not blocks:
        return problems + ["%s: report part holds no fields" % where]
    for name, value in expect.get("fields", {}).items():
        if blocks[0].get(name) != value:
            problems.append("%s: report field %s %r, expected %r" % (where, name, blocks[0].get(name), value))
    if "recipients" in expect:
        got = blocks[1:]
        if len(got) != len(expect["recipients"]):
            problems.append("%s: %d recipient blocks, expected %d" % (where, len(got), len(expect["recipients"])))
        for index, (block, want) in enumerate(zip(got, expect["recipients"]), 1):
            for name, value in want.items():
                if block.get(name) != value:
                    problems.append(
                        "%s: recipient %d field %s %r, expected %r" % (where, index, name, block.get(name), value)
                    )
    if "original" in expect:
        got = parts[2].get_content_type() if len(parts) == 3 else None
        if got != expect["original"]:
            problems.append("%s: original part %r, expected %r" % (where, got, expect["original"]))
    return problems


def calendar_expect_problems(msg, expect, where):
    parts = calendar_parts(msg)
    if not parts or icalendar is None:
        return ["%s: no calendar part to check" % where]
    cal = icalendar.Calendar.from_ical(parts[0].get_payload(decode=True).decode("utf-8"))
    problems = []
    if "method" in expect and str(cal.get("METHOD")) != expect["method"]:
        problems.append("%s: METHOD %r, expected %r" % (where, str(cal.get("METHOD")), expect["method"]))
    name = expect.get("component", "VEVENT")
    comps = [c for c in cal.walk() if c.name == name]
    if not comps:
        return problems + ["%s: no %s in the calendar part" % (where, name)]
    comp = comps[0]
    for prop, value in expect.get("props", {}).items():
        got = comp.get(prop)
        got = None if got is None else got.to_ical().decode() if hasattr(got, "to_ical") else str(got)
        if got != value:
            problems.append("%s: %s %s %r, expected %r" % (where, name, prop, got, value))
    if "organizer" in expect and str(comp.get("ORGANIZER")) != expect["organizer"]:
        problems.append("%s: ORGANIZER %r, expected %r" % (where, str(comp.get("ORGANIZER")), expect["organizer"]))
    if "attendees" in expect:
        got = comp.get("ATTENDEE", [])
        got = got if isinstance(got, list) else [got]
        if len(got) != len(expect["attendees"]):
            problems.append("%s: %d attendees, expected %d" % (where, len(got), len(expect["attendees"])))
        for index, (att, want) in enumerate(zip(got, expect["attendees"]), 1):
            if "address" in want and str(att) != want["address"]:
                problems.append("%s: attendee %d %r, expected %r" % (where, index, str(att), want["address"]))
            for param, value in want.items():
                if param != "address" and att.params.get(param) != value:
                    problems.append(
                        "%s: attendee %d %s %r, expected %r" % (where, index, param, att.params.get(param), value)
                    )
    return problems


def load_gmime():
    """The GMime module, initialised, or None with the reason."""
    try:
        import gi

        gi.require_version("GMime", "3.0")
        from gi.repository import GMime
    except (ImportError, ValueError) as exc:
        return None, str(exc)
    GMime.init()
    return GMime, None


def squeeze(text):
    return " ".join(str(text or "").split())


def digest(data):
    # Line ends are the transfer's business, not the content's.
    return hashlib.sha256((data or b"").replace(b"\r\n", b"\n")).hexdigest()


# message/external-body holds only the headers of a body kept elsewhere: GMime sees a leaf,
# Python's email a nested message; both name its type and file name.
EXTERNAL = "message/external-body"
# The machine part of a report is a list of header blocks: Python's email makes messages of
# them, GMime keeps one leaf; both name its type, the report expectations check its fields.
FIELD_BLOCKS = ("message/delivery-status", "message/disposition-notification")


def python_view(msg):
    view = {"subject": squeeze(msg["subject"])}
    for header in ("from", "to", "cc"):
        view[header] = addresses(msg, header)
    leaves = []

    def walk(part):
        if part.get_content_type() in (EXTERNAL,) + FIELD_BLOCKS:
            leaves.append((part.get_content_type(), part.get_filename(), None))
        elif part.is_multipart():
            for inner in part.get_payload():
                walk(inner)
        else:
            leaves.append((part.get_content_type(), part.get_filename(), digest(part.get_payload(decode=True))))

    walk(msg)
    view["parts"] = leaves
    return view


def gmime_text(gmime, raw):
    """An unstructured header as GMime decodes it, one encoded word at a time.

    GMime 3.2.13 (Debian 12) decodes adjacent B words of one charset as one base64 text, and
    stops at the padding of the first (jstedfast/gmime issue 133, fixed upstream); each word
    alone it decodes right. Adjacent encoded words join without the white space between them.
    """
    out = ""
    previous_encoded = False
    for token in (raw or "").split():
        encoded = token.startswith("=?") and token.endswith("?=")
        if out and not (encoded and previous_encoded):
            out += " "
        out += gmime.utils_header_decode_text(None, token) if encoded else token
        previous_encoded = encoded
    return out


def gmime_view(gmime, data):
    stream = gmime.StreamMem.new_with_buffer(data)
    parser = gmime.Parser.new_with_stream(stream)
    options = gmime.ParserOptions.new()
    options.set_parameter_compliance_mode(gmime.RfcComplianceMode.STRICT)
    options.set_rfc2047_compliance_mode(gmime.RfcComplianceMode.STRICT)
    options.set_address_compliance_mode(gmime.RfcComplianceMode.STRICT)
    message = parser.construct_message(options)
    if message is None:
        return None
    subject = message.get_header_list().get_header("Subject")
    view = {"subject": squeeze(gmime_text(gmime, subject.get_raw_value()) if subject is not None else "")}

    def mailboxes(address_list):
        out = []
        for i in range(address_list.length() if address_list is not None else 0):
            address = address_list.get_address(i)
            if isinstance(address, gmime.InternetAddressGroup):
                out += mailboxes(address.get_members())
            elif address.get_addr() and address.get_addr() != "<>":
                out.append(address.get_addr().lower())
        return out

    view["from"] = mailboxes(message.get_from())
    view["to"] = mailboxes(message.get_to())
    view["cc"] = mailboxes(message.get_cc())
    leaves = []

    def walk(entity):
        if entity is None:
            return
        if isinstance(entity, gmime.Multipart):
            for i in range(entity.get_count()):
                walk(entity.get_part(i))
        elif isinstance(entity, gmime.MessagePart):
            inner = entity.get_message()
            walk(inner.get_mime_part() if inner is not None else None)
        else:
            content = gmime.StreamMem.new()
            wrapper = entity.get_content() if isinstance(entity, gmime.Part) else None
            if wrapper is not None:
                wrapper.write_to_stream(content)
            kind = entity.get_content_type()
            kind = kind.get_mime_type().lower() if kind is not None else None
            name = entity.get_filename() if isinstance(entity, gmime.Part) else None
            leaves.append(
                (kind, name, None if kind in (EXTERNAL,) + FIELD_BLOCKS else digest(bytes(content.get_byte_array())))
            )

    walk(message.get_mime_part())
    view["parts"] = leaves
    return view


def gmime_problems(gmime, data, msg):
    theirs = gmime_view(gmime, data)
    if theirs is None:
        return ["GMime cannot parse the file"]
    ours = python_view(msg)
    problems = []
    for key in ("subject", "from", "to", "cc"):
        if ours[key] != theirs[key]:
            problems.append("GMime reads %s %r, Python's email %r" % (key, theirs[key], ours[key]))
    if len(ours["parts"]) != len(theirs["parts"]):
        problems.append("GMime reads %d parts, Python's email %d" % (len(theirs["parts"]), len(ours["parts"])))
    for index, (mine, other) in enumerate(zip(ours["parts"], theirs["parts"]), 1):
        for what, a, b in zip(("type", "file name", "content"), mine, other):
            if a != b:
                problems.append("part %d: GMime reads %s %r, Python's email %r" % (index, what, b, a))
    return problems


def check_file(path, allow_8bit, gmime=None):
    with open(path, "rb") as f:
        data = f.read()
    problems = check_bytes(data, allow_8bit)
    msg = email.message_from_bytes(data, policy=email.policy.default)
    if msg["mime-version"] is None:
        problems.append("no MIME-Version")
    problems += collect_defects(msg)
    for part in calendar_parts(msg):
        problems += calendar_problems(part)
    if gmime is not None:
        problems += gmime_problems(gmime, data, msg)
    expect_path = path[: -len(".eml")] + ".expect.json"
    if os.path.exists(expect_path):
        with open(expect_path, encoding="utf-8") as f:
            problems += compare(msg, json.load(f), "message")
    return problems


def files(paths):
    for path in paths:
        if os.path.isdir(path):
            for root, _dirs, names in os.walk(path):
                for name in sorted(names):
                    if name.lower().endswith(".eml"):
                        yield os.path.join(root, name)
        else:
            yield path


def main(argv):
    allow_8bit = "--allow-8bit" in argv
    quiet = "--quiet" in argv
    paths = [a for a in argv if not a.startswith("--")]
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    gmime, why = load_gmime()
    if gmime is None:
        system = "/usr/bin/python3"
        if os.environ.get("TARNWICK_CHECK_EML_RERUN") is None and os.path.exists(system) and (
            os.path.realpath(sys.executable) != os.path.realpath(system)
        ):
            # A Python of its own (pyenv, a virtual environment) does not see Debian's bindings.
            os.environ["TARNWICK_CHECK_EML_RERUN"] = "1"
            os.execv(system, [system, os.path.abspath(__file__)] + argv)
        print("GMime check skipped: %s (install python3-gi and gir1.2-gmime-3.0)" % why, file=sys.stderr)
    checked = failed = 0
    for path in files(paths):
        checked += 1
        problems = check_file(path, allow_8bit, gmime)
        if problems:
            failed += 1
            for p in problems:
                print("%s: %s" % (path, p))
        elif not quiet:
            print("%s: ok" % path)
    print("%d checked, %d failed" % (checked, failed), file=sys.stderr)
    return 0 if checked > 0 and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
