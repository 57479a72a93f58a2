// Stores written by the project's PST writer, intact and with one structure damaged each: the
// reader reads the intact ones back whole and turns each defect into an error or a warning that
// names it, at the object that needs the damaged structure, and nowhere else.
#include "pst/store.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"
#include "tests/pst/walk.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pst {
namespace {

namespace fs = std::filesystem;
using pstwrite::Damage;

Message mail(const std::string& subject, size_t bodyChars = 40) {
    Message m;
    m.props.set(makeTag(tag::MessageClass, PT_UNICODE), PropValue::unicode("IPM.Note"));
    m.props.set(makeTag(tag::Subject, PT_UNICODE), PropValue::unicode(subject));
    m.props.set(makeTag(tag::Body, PT_UNICODE), PropValue::unicode(std::string(bodyChars, 'x')));
    return m;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 13 + i / 256);
    return b;
}

// Enough messages that both B-trees need index pages in either format (cycles need two levels).
constexpr size_t kFiller = 40;
constexpr size_t kMessages = 4 + kFiller;
constexpr size_t kDataSize = 30000;

fs::path writeStore(Format format, Encryption enc, Damage damage, const std::string& name) {
    pstwrite::Options opt;
    opt.format = format;
    opt.encryption = enc;
    opt.damage = damage;
    pstwrite::StoreBuilder b("Damage Store", opt);
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    const uint32_t sub = b.addFolder(inbox, "Sub");
    const uint32_t sent = b.addFolder(b.root(), "Sent Items");
    Message first = mail("with attachments");
    Attachment data;
    data.props.set(makeTag(tag::AttachLongFilename, PT_UNICODE), PropValue::unicode("data.bin"));
    data.dataSize = kDataSize;
    data.openData = []() -> Result<std::unique_ptr<ByteStream>> { return memoryStream(pattern(kDataSize)); };
    first.attachments.push_back(data);
    Attachment embedded;
    embedded.props.set(makeTag(tag::DisplayName, PT_UNICODE), PropValue::unicode("inner"));
    embedded.openEmbedded = []() -> Result<Message> { return mail("inner"); };
    first.attachments.push_back(embedded);
    b.addMessage(inbox, first);
    b.addMessage(inbox, mail("long body", 9000));
    b.addMessage(inbox, mail("third"));
    b.addMessage(sub, mail("in sub"));
    for (size_t i = 0; i < kFiller; ++i)
        b.addMessage(sent, mail("sent " + std::to_string(i)));
    b.addAssociated(inbox, mail("a view"));
    // Unique to this process: the suite may run in several build directories at once, and two
    // runs writing the same file let one read the other's half-written store.
    const fs::path path = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()) + ".pst");
    auto r = b.write(path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().describe());
    return path;
}

struct Outcome {
    testing::WalkStats stats;
    std::vector<std::string> warnings;
    std::optional<Error> openError;
};

Outcome readStore(const fs::path& path) {
    Outcome o;
    auto warnings = std::make_shared<std::vector<std::string>>();
    auto s = Store::open(path, [warnings](const Error& e) { warnings->push_back(e.describe()); });
    if (!s) {
        o.openError = s.error();
        return o;
    }
    o.stats = testing::readEverything(**s);
    o.warnings = *warnings;
    return o;
}

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines)
        s += l + "\n";
    return s;
}

class IntactTest : public ::testing::TestWithParam<std::pair<Format, Encryption>> {};

TEST_P(IntactTest, ReadsBackEverything) {
    const auto [format, enc] = GetParam();
    const fs::path path = writeStore(format, enc, Damage::None, "intact");
    Outcome o = readStore(path);
    ASSERT_FALSE(o.openError) << o.openError->describe();
    EXPECT_TRUE(o.stats.failures.empty()) << joined(o.stats.failures);
    EXPECT_TRUE(o.warnings.empty()) << joined(o.warnings);
    EXPECT_EQ(o.stats.messages, kMessages); // the associated item is not an item
    EXPECT_EQ(o.stats.attachmentBytes, kDataSize);
    EXPECT_EQ(o.stats.embedded, 1u);
    ASSERT_EQ(o.stats.folders.size(), 4u);
    EXPECT_EQ(o.stats.folders[1].path, "Inbox");
    EXPECT_EQ(o.stats.folders[1].items, 3u);
    EXPECT_EQ(o.stats.folders[2].path, "Inbox\\Sub");
    EXPECT_EQ(o.stats.folders[3].items, kFiller + 0);
    fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Variants, IntactTest,
                         ::testing::Values(std::pair{Format::Ansi, Encryption::None},
                                           std::pair{Format::Ansi, Encryption::Permute},
                                           std::pair{Format::Unicode, Encryption::Permute},
                                           std::pair{Format::Unicode, Encryption::Cyclic}));

struct DamageCase {
    const char* name;
    Damage damage;
    const char* failureSays; // nullptr: nothing may fail
    const char* warningSays; // nullptr: no warning needed
    size_t messagesAtLeast;  // messages still read whole
};

class DamageTest : public ::testing::TestWithParam<std::tuple<DamageCase, Format>> {};

TEST_P(DamageTest, CostsOnlyTheObjectThatNeedsIt) {
    const auto& [c, format] = GetParam();
    const fs::path path = writeStore(format, Encryption::Permute, c.damage, c.name);
    Outcome o = readStore(path);
    ASSERT_FALSE(o.openError) << c.name << ": " << o.openError->describe();
    if (c.failureSays) {
        EXPECT_TRUE(mentions(o.stats.failures, c.failureSays)) << c.name << ":\n" << joined(o.stats.failures);
    } else {
        EXPECT_TRUE(o.stats.failures.empty()) << c.name << ":\n" << joined(o.stats.failures);
    }
    if (c.warningSays) {
        EXPECT_TRUE(mentions(o.warnings, c.warningSays)) << c.name << ":\n" << joined(o.warnings);
    }
    EXPECT_GE(o.stats.messages, c.messagesAtLeast) << c.name;
    fs::remove(path);
}

const DamageCase kDamages[] = {
    // A node leaf that claims a level is told by its entries' size; the blocks under a block
    // leaf that does are found by their own trailers.
    {"nbt_wrong_level", Damage::NbtWrongLevel, nullptr, "found by scanning the file", kMessages},
    {"bbt_wrong_level", Damage::BbtWrongLevel, nullptr, "found by scanning the file", kMessages},
    // The leaf the cycle hides is still in the file, where a scan finds it.
    {"nbt_cycle", Damage::NbtCycle, nullptr, "found by scanning the file", kMessages},
    // The blocks the cycle hides hold only a contents table here: its items are found through
    // the node B-tree instead.
    {"bbt_cycle", Damage::BbtCycle, nullptr, "b-tree page", kMessages},
    {"bad_page_count", Damage::BadPageCount, "does not fit", nullptr, 0},
    {"block_past_eof", Damage::BlockPastEof, "past the end", nullptr, kMessages - 1},
    {"truncated", Damage::Truncated, "past the end", "shorter than its header", 0},
    {"truncated_tail", Damage::TruncatedTail, nullptr, "shorter than its header", kMessages},
    {"bad_row_count", Damage::BadRowCount, nullptr, "beyond its rows", kMessages},
    {"bad_xblock_total", Damage::BadXBlockTotal, "size", nullptr, kMessages - 1},
    {"bad_heap_signature", Damage::BadHeapSignature, "heap signature", nullptr, kMessages - 1},
    {"bad_block_crc", Damage::BadBlockCrc, nullptr, "block crc", kMessages},
    {"bad_page_crc", Damage::BadPageCrc, nullptr, "page crc", kMessages},
    {"bad_header_crc", Damage::BadHeaderCrc, nullptr, "header crc", kMessages},
    // One of a page's two type bytes: the other and the page's id tell it, and nothing is lost.
    {"bad_page_type", Damage::BadPageType, nullptr, "page type damaged", kMessages},
    // B-tree roots out of reach: lookups fall back on the leaf pages and blocks a scan of the
    // file finds, and every message is read.
    {"truncated_at_nbt_root", Damage::TruncatedAtNbtRoot, nullptr, "found by scanning the file", kMessages},
    {"bad_bbt_root", Damage::BadBbtRoot, nullptr, "block b-tree unreadable", kMessages},
};

INSTANTIATE_TEST_SUITE_P(OneDefectEach, DamageTest,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::Values(Format::Ansi, Format::Unicode)),
                         [](const ::testing::TestParamInfo<std::tuple<DamageCase, Format>>& p) {
                             return std::string(std::get<0>(p.param).name) +
                                    (std::get<1>(p.param) == Format::Ansi ? "_ansi" : "_unicode");
                         });

// A recipient table past the cap: the message keeps the first rows in table order, and the rest
// are a loss of that message, said once; a table at the cap is whole and says nothing. Past 1 MB
// the table's heap is read block by block as rows need it: the rows kept read the same.
TEST(RecipientTable, PastTheCapKeepsTheFirstRowsAndSaysSo) {
    constexpr size_t kCap = Store::kMaxRecipients;
    for (const size_t stored : {size_t(3), kCap, kCap + 1, size_t(4 * kCap)}) {
        const fs::path path = fs::path(::testing::TempDir()) /
                              ("crowd-" + std::to_string(stored) + "-" + std::to_string(::getpid()) + ".pst");
        ASSERT_TRUE(pstwrite::writeCrowdStore(path, 1, stored));
        std::vector<Error> warnings;
        auto s = Store::open(path, [&warnings](const Error& e) { warnings.push_back(e); });
        ASSERT_TRUE(s) << s.error().describe();
        auto root = (*s)->rootFolder();
        ASSERT_TRUE(root);
        auto folders = (*s)->subfolders(root->nid);
        ASSERT_TRUE(folders && folders->size() == 1u);
        auto items = (*s)->contents(folders->front().nid);
        ASSERT_TRUE(items && items->size() == 1u);
        auto m = (*s)->message(items->front());
        ASSERT_TRUE(m) << m.error().describe();
        const size_t kept = std::min(stored, kCap);
        ASSERT_EQ(m->recipients.size(), kept) << stored;
        for (size_t i : {size_t(0), kept / 2, kept - 1}) {
            EXPECT_EQ(m->recipients[i].string(tag::DisplayName), "Member " + std::to_string(i + 1)) << stored;
        }
        if (stored <= kCap) {
            EXPECT_TRUE(warnings.empty()) << stored << ": " << warnings.front().describe();
        } else {
            ASSERT_EQ(warnings.size(), 1u) << stored;
            EXPECT_EQ(warnings[0].code, ErrorCode::Corrupt);
            EXPECT_EQ(warnings[0].nid, items->front());
            EXPECT_EQ(warnings[0].message, "recipient table of " + std::to_string(stored) +
                                               " rows: only the first " + std::to_string(kCap) + " kept");
        }
        s->reset();
        fs::remove(path);
    }
}

} // namespace
} // namespace pst
