// Entry ids and flat entry lists are untrusted bytes: every field is taken only where the bytes
// hold it, and what does not fit ends the list rather than being read past its end.
#include "pst/entryid.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds flat entry lists and one-off entry ids byte by byte, damages some of them, and compares
// what flatEntryList and oneOffFields return. Integers are written lowest byte first whatever the
// host's order, so 1 becomes 01 00 00 00. flatList and oneOff produce the input; entriesOf and
// fieldsOf copy the results into plain vectors and strings that EXPECT_EQ can compare.
void putLe32(Bytes& b, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b.push_back(uint8_t(v >> (8 * k)));
}

// A FlatEntryList: count, total size (not checked by readers), then each entry padded to four.
Bytes flatList(uint32_t count, const std::vector<Bytes>& entries) {
    Bytes b;
    putLe32(b, count);
    putLe32(b, 0);
    for (const Bytes& e : entries) {
        // The size leaves out the padding: {1, 2, 3} is written as 03 00 00 00 01 02 03 00.
        putLe32(b, uint32_t(e.size()));
        b.insert(b.end(), e.begin(), e.end());
        while (b.size() % 4 != 0)
            b.push_back(0);
    }
    return b;
}

std::vector<Bytes> entriesOf(std::span<const uint8_t> list, size_t max = 1000) {
    std::vector<Bytes> out;
    for (auto e : pst::flatEntryList(list, max))
        out.emplace_back(e.begin(), e.end());
    return out;
}

TEST(FlatEntryList, TakesWhatFitsAndNothingMore) {
    const Bytes one{1, 2, 3};
    const Bytes two{4, 5, 6, 7, 8};
    // The full list is 28 bytes: 8 of header, 4 + 4 for the first entry and 4 + 8 for the second.
    // Cutting 4 removes three padding bytes and one real byte; cutting just 3 would leave the
    // entry whole.
    Bytes cut = flatList(2, {one, two});
    cut.resize(cut.size() - 4); // the second entry's bytes run past the end

    struct Case {
        const char* name;
        Bytes list;
        size_t max;
        std::vector<Bytes> expected;
    };
    // The count is an upper limit: 1 hides the second entry, while 9 still gives the two that are
    // there. An entry of size 0 is kept and does not end the list.
    const Case cases[] = {
        {"two entries, padded", flatList(2, {one, two}), 1000, {one, two}},
        {"count says fewer", flatList(1, {one, two}), 1000, {one}},
        {"count says more", flatList(9, {one, two}), 1000, {one, two}},
        {"an entry cut short", cut, 1000, {one}},
        {"a cap on entries", flatList(2, {one, two}), 1, {one}},
        {"an empty entry", flatList(2, {{}, one}), 1000, {{}, one}},
        {"shorter than its header", Bytes{2, 0, 0, 0}, 1000, {}},
        {"nothing", Bytes{}, 1000, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(entriesOf(c.list, c.max), c.expected) << c.name;

    Bytes huge;
    putLe32(huge, 1);
    putLe32(huge, 0);
    putLe32(huge, 0xFFFFFFF0u); // a size that would wrap an unchecked sum
    huge.push_back(1);
    EXPECT_TRUE(entriesOf(huge).empty());
}

Bytes oneOff(bool unicode, const std::vector<std::string>& fields) {
    // These 22 bytes and the two flag bytes after them put the first string at offset 24.
    Bytes b{0, 0, 0, 0, 0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
            0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0, 0};
    b.push_back(0);
    // The 0x80 bit in this byte marks the strings as UTF-16.
    b.push_back(unicode ? 0x80 : 0x00);
    for (const std::string& f : fields) {
        // Adding a zero byte makes valid UTF-16 for ASCII text only, so the fields must stay
        // ASCII. The terminator is as wide as a character.
        for (char c : f) {
            b.push_back(uint8_t(c));
            if (unicode)
                b.push_back(0);
        }
        b.push_back(0);
        if (unicode)
            b.push_back(0);
    }
    return b;
}

std::vector<std::string> fieldsOf(const Bytes& id) {
    auto f = pst::oneOffFields(id);
    // A refused id becomes a visible marker, so it cannot be mistaken for an id with empty
    // strings.
    if (!f)
        return {"(none)"};
    std::vector<std::string> out;
    for (auto s : f->fields) {
        std::string text;
        // Takes the low byte of each UTF-16 unit, which is enough for the ASCII that oneOff
        // writes.
        for (size_t i = 0; i < s.size(); i += f->unicode ? 2 : 1)
            text += char(s[i]);
        out.push_back(text);
    }
    return out;
}

TEST(OneOffEntryId, GivesItsThreeStringsOrNothing) {
    Bytes otherProvider = oneOff(false, {"Ann", "SMTP", "ann@example.org"});
    // Flips one byte of the provider id and leaves the rest intact, so that byte alone must cause
    // the refusal.
    otherProvider[4] ^= 0xFF;
    Bytes cutUnicode = oneOff(true, {"Ann", "SMTP", "ann@example.org"});
    // The address and its terminator take 32 bytes; 25 remain, which is twelve whole characters,
    // "ann@example.", and half of the next, which must be dropped.
    cutUnicode.resize(cutUnicode.size() - 7); // inside the address, on an odd byte

    struct Case {
        const char* name;
        Bytes id;
        std::vector<std::string> expected;
    };
    // A third string that is absent refuses the whole id, while one that is cut short is given as
    // far as it goes. An empty name keeps its place in the list.
    const Case cases[] = {
        {"8-bit", oneOff(false, {"Ann", "SMTP", "ann@example.org"}), {"Ann", "SMTP", "ann@example.org"}},
        {"UTF-16", oneOff(true, {"Ann", "SMTP", "ann@example.org"}), {"Ann", "SMTP", "ann@example.org"}},
        {"empty name", oneOff(false, {"", "EX", "/o=x"}), {"", "EX", "/o=x"}},
        {"two strings only", oneOff(false, {"Ann", "SMTP"}), {"(none)"}},
        {"another provider", otherProvider, {"(none)"}},
        {"shorter than its header", Bytes(25, 0), {"(none)"}},
        {"UTF-16 cut short", cutUnicode, {"Ann", "SMTP", "ann@example."}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fieldsOf(c.id), c.expected) << c.name;
}

} // namespace
