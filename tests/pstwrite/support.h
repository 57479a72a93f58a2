/*
 * Builds test input that can be made again from a seed and compares two messages part by part.
 * Tests fill a Message with richMessage, hang attachments on it with byValue or embedded, write it
 * into a ScratchDir and hand the original and the copy read back to expectSameMessage. Attachment
 * content sits behind the openData and openEmbedded callbacks, so the comparison opens both sides
 * itself, drains the streams and calls itself for inner messages. When two property bags differ,
 * describe puts the difference into words for the failure text.
 */
#pragma once
// Helpers shared by the writer's tests: a scratch folder, messages that use every property type,
// and a deep comparison of a message as written with the message the reader gives back.
#include "pst/message.h"
#include "pst/store.h"
#include "pstwrite/builder.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace pstwrite::testing {

using pst::Bytes;
using pst::Message;
using pst::PropValue;

// The folder's name comes from the suite, the test and the process id, so test processes running
// side by side keep apart. Two objects alive in one test would share the folder, and making the
// second would empty it under the first.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("pstwrite-") + (info ? info->test_suite_name() : "x") + "-" +
                           (info ? info->name() : "y") + "-" + std::to_string(::getpid());
        // Parameterized suites and tests have a slash in their names, which would turn the name
        // into nested folders: "AllVariants/Bookkeeping" becomes "AllVariants_Bookkeeping".
        for (char& c : name)
            if (c == '/')
                c = '_';
        path_ = std::filesystem::temp_directory_path() / name;
        // Process ids are reused, so a run that died before its destructor may have left files
        // under this very name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // The overload with an error code does not throw for a file it cannot remove; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& f) const { return path_ / f; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Takes the size from the file system and reads that many bytes in one go, so the file must exist
// and its writer must have finished.
inline Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::error_code ec;
    Bytes b(size_t(std::filesystem::file_size(p, ec)));
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    return b;
}

// Reads until a read yields zero bytes. A read error is recorded as a test failure and ends the
// loop, so the caller then gets the bytes that arrived before it.
inline Bytes drain(pst::ByteStream& s) {
    // pst::memoryStream hands memcpy a null source when it holds nothing; keep clear of that.
    if (s.size() == 0)
        return {};
    Bytes out, buf(65536);
    for (;;) {
        auto n = s.read(buf);
        if (!n) {
            ADD_FAILURE() << n.error().describe();
            break;
        }
        if (*n == 0)
            break;
        // A read may fill just part of buf; what lies past *n is left over from an earlier round.
        out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
    }
    return out;
}

// Copies the object bytes of v as they lie in memory, so T has to be a plain type with exactly the
// width of the property type, such as float for PT_FLOAT. Nothing here checks that, and the byte
// order is the host's.
template <class T> PropValue raw(uint16_t type, T v) {
    PropValue p;
    p.type = type;
    p.data.assign(reinterpret_cast<const uint8_t*>(&v), sizeof v);
    return p;
}

// A xorshift generator: the same seed gives the same bytes, and a shorter pattern is the start of
// a longer one. The multiplier is odd, so different seeds start from different states. The added 1
// makes seed 0 start from 1, since a state of zero would never change and would give nothing but
// zero bytes.
inline Bytes pattern(size_t n, uint32_t seed) {
    uint32_t x = seed * 2654435761u + 1;
    Bytes b(n);
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = uint8_t(x >> 24);
    }
    return b;
}

// Lowest byte first whatever the host: 7 becomes 07 00 00 00.
inline Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A single value's bytes, as an element of a multi-valued one.
inline Bytes bytesOf(const PropValue& v) {
    return Bytes(v.data.begin(), v.data.end());
}

inline const pst::Guid kCustomSet = pst::Guid::fromString("A1B2C3D4-0001-0002-0304-050607080910");

// A message with one property of every type the model knows, multi-valued ones, values too big
// for the heap, named properties of all three kinds, recipients and attachments.
inline Message richMessage(int seed, bool unicodeStrings = true) {
    using pst::makeTag;
    Message m;
    auto& p = m.props;
    // Just the message class and the subject go through here. With unicodeStrings false their
    // values are made as 8-bit strings, although the tags they are set under still name
    // PT_UNICODE.
    auto text = [&](std::string_view s) {
        return unicodeStrings ? PropValue::unicode(s) : PropValue::string8(s);
    };
    p.set(makeTag(pst::tag::MessageClass, pst::PT_UNICODE), text("IPM.Note"));
    p.set(makeTag(pst::tag::Subject, pst::PT_UNICODE),
          text("Subject " + std::to_string(seed) + " – Ωμέγα 日本 🎉"));
    // Negative for seeds from 0 up, so a lost sign shows: seed 3 gives -5.
    p.set(makeTag(0x6601, pst::PT_SHORT), PropValue::i16(int16_t(-2 - seed)));
    p.set(makeTag(pst::tag::MessageFlags, pst::PT_LONG), PropValue::i32(seed % 2));
    p.set(makeTag(0x6603, pst::PT_FLOAT), raw(pst::PT_FLOAT, 1.5f));
    p.set(makeTag(0x6604, pst::PT_DOUBLE), PropValue::dbl(-3.25e10));
    p.set(makeTag(0x6605, pst::PT_CURRENCY), raw(pst::PT_CURRENCY, int64_t(-123456789)));
    p.set(makeTag(0x6606, pst::PT_APPTIME), raw(pst::PT_APPTIME, 45000.75));
    p.set(makeTag(0x6607, pst::PT_ERROR), raw(pst::PT_ERROR, uint32_t(0x8004010F)));
    p.set(makeTag(0x6608, pst::PT_BOOLEAN), PropValue::boolean(true));
    p.set(makeTag(0x6609, pst::PT_BOOLEAN), PropValue::boolean(false));
    // The eight bytes of the constant all differ, so a swapped or dropped half cannot go
    // unnoticed.
    p.set(makeTag(0x660A, pst::PT_I8), PropValue::i64(0x0123456789ABCDEFll + seed));
    p.set(makeTag(pst::tag::ClientSubmitTime, pst::PT_SYSTIME),
          PropValue::systime(133000000000000000ull + seed));
    p.set(makeTag(0x660C, pst::PT_CLSID), PropValue::guid(kCustomSet));
    p.set(makeTag(0x660D, pst::PT_STRING8), PropValue::string8("8-bit \xE9t\xE9"));
    p.set(makeTag(0x660E, pst::PT_BINARY), PropValue::binary(pattern(100, uint32_t(seed))));
    // An empty string has to come back as a present property; describe reports it as missing if it
    // is dropped.
    p.set(makeTag(0x660F, pst::PT_UNICODE), PropValue::unicode(""));
    // Elements are given as little-endian bytes, here 1 and -1.
    p.set(makeTag(0x6610, pst::PT_SHORT | pst::MV_FLAG),
          PropValue::multi(pst::PT_SHORT, {{1, 0}, {0xFF, 0xFF}}));
    p.set(makeTag(0x6611, pst::PT_LONG | pst::MV_FLAG),
          PropValue::multi(pst::PT_LONG, {le32(7), le32(8), le32(9)}));
    p.set(makeTag(0x6612, pst::PT_SYSTIME | pst::MV_FLAG),
          PropValue::multi(pst::PT_SYSTIME, {bytesOf(PropValue::systime(1)), bytesOf(PropValue::systime(2))}));
    p.set(makeTag(0x6613, pst::PT_CLSID | pst::MV_FLAG),
          PropValue::multi(pst::PT_CLSID,
                           {bytesOf(PropValue::guid(pst::PS_MAPI)), bytesOf(PropValue::guid(kCustomSet))}));
    // The empty element stands between two others, so a reader that skips it or gets its offset
    // wrong also spoils the list after it.
    p.set(makeTag(0x6614, pst::PT_UNICODE | pst::MV_FLAG),
          PropValue::multi(pst::PT_UNICODE,
                           {pst::utf8ToUtf16le("one"), pst::utf8ToUtf16le(""), pst::utf8ToUtf16le("δύο")}));
    p.set(makeTag(0x6615, pst::PT_STRING8 | pst::MV_FLAG),
          PropValue::multi(pst::PT_STRING8, {{'a'}, {'b', 'c'}}));
    p.set(makeTag(0x6616, pst::PT_BINARY | pst::MV_FLAG),
          PropValue::multi(pst::PT_BINARY,
                           {pattern(3000, 1), pattern(2000, 2)})); // over the heap limit together
    p.set(makeTag(0x6617, pst::PT_I8 | pst::MV_FLAG),
          PropValue::multi(pst::PT_I8, {bytesOf(PropValue::i64(-1))}));
    // Big values: a body in a subnode of one block and a binary over several (an XBLOCK).
    std::string body;
    // Whole lines are added until 6000 characters are reached. For seed 0 a line has 33
    // characters, so 182 lines make 6006.
    while (body.size() < 6000)
        body += "Line of the body for message " + std::to_string(seed) + ".\r\n";
    p.set(makeTag(pst::tag::Body, pst::PT_UNICODE), PropValue::unicode(body));
    p.set(makeTag(pst::tag::Html, pst::PT_BINARY), PropValue::binary(pattern(30000, uint32_t(seed + 7))));
    p.setNamed({pst::PSETID_Common, 0x8501u}, PropValue::i32(15));
    p.setNamed({pst::PS_PUBLIC_STRINGS, std::u16string(u"Keywords")},
               PropValue::multi(pst::PT_UNICODE, {pst::utf8ToUtf16le("red")}));
    p.setNamed({kCustomSet, std::u16string(u"X-Tarnwick-Test")}, PropValue::unicode("named value"));
    p.setNamed({pst::PS_MAPI, 0x0037u + 0u}, PropValue::i32(seed)); // a numeric name in PS_MAPI

    for (int r = 0; r < 3; ++r) {
        pst::PropertyBag rb;
        rb.set(makeTag(pst::tag::RecipientType, pst::PT_LONG), PropValue::i32(1 + r % 3));
        rb.set(makeTag(pst::tag::DisplayName, pst::PT_UNICODE),
               PropValue::unicode("Recipient " + std::to_string(r)));
        rb.set(makeTag(pst::tag::EmailAddress, pst::PT_UNICODE),
               PropValue::unicode("r" + std::to_string(r) + "@example.com"));
        rb.set(makeTag(pst::tag::EntryId, pst::PT_BINARY), PropValue::binary(pattern(40, uint32_t(r))));
        // The other two rows must come back without this property, not with a default, because
        // expectSameMessage compares whole bags.
        if (r == 1)
            rb.set(makeTag(0x3A40, pst::PT_BOOLEAN), PropValue::boolean(true)); // only one row has it
        m.recipients.push_back(std::move(rb));
    }
    return m;
}

inline pst::Attachment byValue(std::string name, Bytes data) {
    pst::Attachment a;
    a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), PropValue::i32(1));
    a.props.set(pst::makeTag(pst::tag::AttachLongFilename, pst::PT_UNICODE), PropValue::unicode(name));
    a.props.set(pst::makeTag(pst::tag::AttachFilename, pst::PT_UNICODE), PropValue::unicode(name));
    a.props.set(pst::makeTag(pst::tag::AttachSize, pst::PT_LONG), PropValue::i32(int32_t(data.size())));
    // The size has to be taken before the next statement moves data into the callback.
    a.dataSize = data.size();
    // The callback owns the bytes and does not change them, so the attachment can be opened more
    // than once, each time from the start.
    a.openData = [data = std::move(data)]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        return pst::memoryStream(data);
    };
    return a;
}

// Sets openEmbedded and leaves openData empty, which is how expectSameMessage picks the branch to
// compare. Each call of the callback returns a copy of inner, so the attachment can be opened
// again.
inline pst::Attachment embedded(Message inner) {
    pst::Attachment a;
    a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), PropValue::i32(5));
    a.props.set(pst::makeTag(pst::tag::DisplayName, pst::PT_UNICODE), PropValue::unicode("inner"));
    a.openEmbedded = [inner = std::move(inner)]() -> pst::Result<Message> { return inner; };
    return a;
}

// Lists what is missing or different from want's side first, then what got has in excess. An empty
// result means no difference was found.
inline std::string describe(const pst::PropertyBag& want, const pst::PropertyBag& got) {
    std::string s;
    for (const auto& [id, v] : want.tagged()) {
        const PropValue* g = got.find(id);
        if (!g)
            s += " missing 0x" + std::to_string(id);
        else if (!(*g == v))
            s += " differs(id " + std::to_string(id) + " type " + std::to_string(v.type) + "/" +
                 std::to_string(g->type) + " size " + std::to_string(v.data.size()) + "/" +
                 std::to_string(g->data.size()) + ")";
    }
    for (const auto& [id, v] : got.tagged())
        if (!want.find(id))
            s += " extra(id " + std::to_string(id) + ")";
    for (const auto& [n, v] : want.named()) {
        const PropValue* g = got.findNamed(n);
        if (!g || !(*g == v))
            s += " named " + n.guid.toString() + (g ? " differs" : " missing");
    }
    // Named properties that got has in excess are not listed one by one; they show up as a count,
    // such as "4/5" for one too many.
    if (got.named().size() != want.named().size())
        s += " named count " + std::to_string(want.named().size()) + "/" + std::to_string(got.named().size());
    return s;
}

// Everything the writer was given comes back: properties, recipients, attachment properties and
// bytes, embedded messages to any depth.
inline void expectSameMessage(const Message& want, const Message& got, const std::string& where) {
    EXPECT_TRUE(want.props == got.props) << where << ":" << describe(want.props, got.props);
    // Fatal, because the loop below indexes got by want's count. It leaves this call alone: for an
    // embedded message the outer comparison goes on with its next attachment.
    ASSERT_EQ(want.recipients.size(), got.recipients.size()) << where;
    for (size_t i = 0; i < want.recipients.size(); ++i)
        EXPECT_TRUE(want.recipients[i] == got.recipients[i])
            << where << " recipient " << i << ":" << describe(want.recipients[i], got.recipients[i]);
    ASSERT_EQ(want.attachments.size(), got.attachments.size()) << where;
    for (size_t i = 0; i < want.attachments.size(); ++i) {
        const pst::Attachment &w = want.attachments[i], &g = got.attachments[i];
        const std::string at = where + " attachment " + std::to_string(i);
        EXPECT_TRUE(w.props == g.props) << at << ":" << describe(w.props, g.props);
        if (w.openData) {
            ASSERT_TRUE(g.openData) << at;
            auto ws = w.openData();
            auto gs = g.openData();
            ASSERT_TRUE(ws && gs) << at << (gs ? "" : gs.error().describe());
            Bytes wb = drain(**ws), gb = drain(**gs);
            // The size the reader announces is held against the bytes really drained from the
            // original, not against the original's own dataSize.
            EXPECT_EQ(g.dataSize, wb.size()) << at;
            EXPECT_TRUE(wb == gb) << at << ": " << wb.size() << " bytes written, " << gb.size() << " read";
        }
        if (w.openEmbedded) {
            ASSERT_TRUE(g.openEmbedded) << at;
            auto wm = w.openEmbedded();
            auto gm = g.openEmbedded();
            ASSERT_TRUE(wm && gm) << at << (gm ? "" : gm.error().describe());
            // The recursion ends at a message without embedded attachments, and the growing text
            // in at tells which level failed.
            expectSameMessage(*wm, *gm, at + " embedded");
        }
    }
}

} // namespace pstwrite::testing
