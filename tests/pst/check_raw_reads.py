#!/usr/bin/env python3
"""Fails when a source of the reader reads an integer from bytes without the cursor.

Usage:
    check_raw_reads.py PST_DIR     checks every .h and .cpp under PST_DIR
    check_raw_reads.py --self-test checks the patterns on sample lines

Only pst/cursor.h and pst/layout.h may turn bytes into integers themselves. Anywhere else a
memcpy into a scalar, a cast of a byte pointer to a wider integer pointer, a byte shifted into
place or a private little-endian helper would carry a bounds check of its own, and the one check
of the cursor is what keeps offsets read from a file from reaching past a buffer.
"""
import pathlib
import re
import sys

ALLOWED = {"cursor.h", "layout.h"}

PATTERNS = [
    ("memcpy into a scalar", re.compile(r"memcpy\s*\(\s*&")),
    ("byte pointer read as a wider integer",
     re.compile(r"reinterpret_cast<\s*const\s+(u?int(16|32|64)_t|char16_t|char32_t)\s*\*\s*>")),
    ("byte pointer read as a wider integer", re.compile(r"\*\s*\(\s*const\s+u?int(16|32|64)_t\s*\*\s*\)")),
    ("byte shifted into place", re.compile(r"\]\s*\)?\s*<<\s*(8|16|24|32|40|48|56)\b")),
    ("byte shifted into place", re.compile(r"<<\s*8\s*\)?\s*\|\s*[\w.]+\s*\[")),
    ("private byte-order helper", re.compile(r"\b(le|be)(16|32|64|N)\s*\(\s*const\s+uint8_t")),
    ("private byte-order helper", re.compile(r"\b(le|be)(16|32|64)toh\b|__builtin_bswap")),
]

# Lines that are raw reads, and lines that look alike but are not.
BAD = [
    "    std::memcpy(&v, p, 4);",
    "    memcpy( &ibHnpm, b.data(), 2);",
    "    return *reinterpret_cast<const uint32_t*>(p + 4);",
    "    auto w = reinterpret_cast<const char16_t *>(b.data());",
    "    v = *(const uint64_t*)(p);",
    "    unsigned f = unsigned(e[22]) | (unsigned(e[23]) << 8);",
    "    uint32_t u = b[2 * k] | b[2 * k + 1] << 8;",
    "    v |= uint64_t(p[7]) << 56;",
    "            v = (v << 8) | s[i];",
    "uint16_t le16(const uint8_t* p) {",
    "uint64_t leN(const uint8_t *p, unsigned n) {",
    "    return le32toh(x);",
    "    return __builtin_bswap32(x);",
]
GOOD = [
    "        std::memcpy(out.data(), b->data(), b->size());",
    "        std::memcpy(raw, &r.hnid, 4);",
    "        cp = (cp << 6) | (b(i + k) & 0x3F);",
    "    return (uint32_t(id) << 16) | type;",
    "    Cursor c(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));",
    "    if (!(row[cebOffset_ + c.iBit / 8] & (0x80 >> (c.iBit % 8))))",
    "    constexpr uint64_t kChunk = uint64_t(1) << 20;",
    "    const uint32_t nid = Cursor(v->data, 20).u32();",
    "    Bytes out = le16Of(value);",
]


def raw_read(line):
    """The kind of raw read on the line, or None."""
    code = line.split("//", 1)[0]
    for what, pattern in PATTERNS:
        if pattern.search(code):
            return what
    return None


def self_test():
    wrong = [f"not caught: {line}" for line in BAD if raw_read(line) is None]
    wrong += [f"caught by mistake: {line}" for line in GOOD if raw_read(line) is not None]
    for w in wrong:
        print(w, file=sys.stderr)
    return 1 if wrong else 0


def check(root):
    sources = sorted(p for p in root.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())
    if not sources:
        print(f"no reader sources under {root}", file=sys.stderr)
        return 1
    found = 0
    for path in sources:
        if path.relative_to(root).as_posix() in ALLOWED:
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            what = raw_read(line)
            if what:
                print(f"{path.relative_to(root)}:{n}: {what}, not through the cursor: {line.strip()}",
                      file=sys.stderr)
                found += 1
    if found:
        print(f"{found} raw reads outside cursor.h and layout.h", file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) != 1 or not pathlib.Path(argv[0]).is_dir():
        print(__doc__, file=sys.stderr)
        return 2
    return check(pathlib.Path(argv[0]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
