// The reader over stores written by the test builder: every variant and encryption reads back
// what was written; each damaged structure costs only the object that needs it.
#include "pst/store.h"
#include "tests/pst/mini_pst.h"
#include "tests/pst/walk.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace pst {
namespace {

using testing::Buf;
using testing::BuiltFile;
using testing::MiniPst;

// The warnings are a copy taken when the open returned. Those raised by later reads do not show
// here, so a test that needs them passes its own sink to Store::openMemory.
struct Opened {
    std::unique_ptr<Store> store;
    std::vector<std::string> warnings;
};

// On a failed open this records a test failure and returns a null store, so a test that could meet
// one asserts on the store before using it.
Opened openBytes(const Buf& bytes) {
    Opened o;
    // The sink can be called long after this function returns, on any later read, so the list is
    // shared with the lambda instead of being a local it refers to.
    auto warnings = std::make_shared<std::vector<std::string>>();
    auto s = Store::openMemory(bytes, [warnings](const Error& e) { warnings->push_back(e.describe()); });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().describe());
    if (s)
        o.store = std::move(*s);
    o.warnings = *warnings;
    return o;
}

// Reads to the end in pieces of up to 1000 bytes, where a read of 0 marks the end. A failed read
// is recorded as a test failure and ends the loop too, so the caller gets the bytes read so far
// and the test cannot spin.
Buf readAll(ByteStream& s) {
    Buf out, buf(1000);
    for (;;) {
        auto n = s.read(buf);
        EXPECT_TRUE(n.has_value());
        if (!n || *n == 0)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
    }
    return out;
}

// One combination of page format, block encoding and compression. The lists in this file set
// compress only together with Unicode4K.
struct Variant {
    Format format;
    Encryption enc;
    bool compress;
};

class VariantTest : public ::testing::TestWithParam<Variant> {};

// Walks the sample store from the top folder down to an embedded message and compares every step
// with the fixture's constants. The warnings are checked last, because blocks are read on demand
// and a warning can come from any of the calls in between.
TEST_P(VariantTest, ReadsBackWhatWasWritten) {
    const Variant v = GetParam();
    BuiltFile f = testing::sampleStore(v.format, v.enc, v.compress).build();
    // Held here and not through openBytes, whose copy of the warnings would stop at the open.
    auto warnings = std::make_shared<std::vector<std::string>>();
    auto opened =
        Store::openMemory(f.bytes, [warnings](const Error& e) { warnings->push_back(e.describe()); });
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    Store& st = **opened;
    EXPECT_EQ(st.format(), v.format);
    EXPECT_EQ(st.encryption(), v.enc);
    EXPECT_EQ(st.displayName(), "Mini Store");

    auto top = st.rootFolder();
    ASSERT_TRUE(top.has_value()) << top.error().describe();
    EXPECT_EQ(top->nid, testing::kTopNid);
    auto kids = st.subfolders(top->nid);
    ASSERT_TRUE(kids.has_value()) << kids.error().describe();
    // The size is asserted, not just expected, because the lines below index into the list. They
    // also fix the order: Inbox first, then Empty.
    ASSERT_EQ(kids->size(), 2u);
    EXPECT_EQ((*kids)[0].name, "Inbox");
    EXPECT_EQ((*kids)[0].containerClass, "IPF.Note");
    EXPECT_EQ((*kids)[0].contentCount, 2u); // the associated item is not an item
    EXPECT_EQ((*kids)[1].name, "Empty");
    EXPECT_EQ((*kids)[1].contentCount, 0u);

    auto items = st.contents(testing::kInboxNid);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(*items, (std::vector<uint32_t>{testing::kMsg1, testing::kMsg2}));
    auto none = st.contents(testing::kEmptyNid);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    auto m = st.message(testing::kMsg1);
    ASSERT_TRUE(m.has_value()) << m.error().describe();
    EXPECT_EQ(m->nid, testing::kMsg1);
    EXPECT_EQ(m->props.string(tag::Subject), "Hello");
    EXPECT_EQ(m->props.string(tag::Body), std::string(testing::kBodyChars, 'b')); // from a subnode
    EXPECT_EQ(m->props.fileTime(tag::MessageDeliveryTime), 130000000000000000ull);
    // Named properties come out by name, never as their 0x8000+ ids.
    EXPECT_EQ(m->props.find(0x8000), nullptr);
    // A named property is keyed by a set GUID and either a number or a string. The uint32_t cast
    // here and the u16string below choose between the two, so both kinds of key are looked up.
    const PropValue* lid = m->props.findNamed(NamedProp{PSETID_Common, uint32_t(0x8554)});
    ASSERT_NE(lid, nullptr);
    EXPECT_EQ(lid->asInteger(), 7);
    const PropValue* named = m->props.findNamed(NamedProp{PS_PUBLIC_STRINGS, std::u16string(u"Tag")});
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->asUtf8(), "red");

    ASSERT_EQ(m->recipients.size(), 2u);
    EXPECT_EQ(m->recipients[0].string(tag::DisplayName), "Ann");
    EXPECT_EQ(m->recipients[0].string(tag::EmailAddress), "ann@example.com");
    EXPECT_EQ(m->recipients[1].integer(tag::RecipientType), 2);

    ASSERT_EQ(m->attachments.size(), 2u);
    const Attachment& a = m->attachments[0];
    EXPECT_EQ(a.props.string(tag::AttachLongFilename), "data.bin");
    EXPECT_EQ(a.props.find(tag::AttachDataBinary), nullptr); // data only as a stream
    EXPECT_EQ(a.dataSize, testing::kAttachmentSize);
    // An attachment may come without a way to open its data, so the callable is tested before it
    // is called. The same goes for openEmbedded below.
    ASSERT_TRUE(a.openData);
    auto stream = a.openData();
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(readAll(**stream), testing::attachmentPattern(testing::kAttachmentSize));
    ASSERT_TRUE(m->attachments[1].openEmbedded);
    auto inner = m->attachments[1].openEmbedded();
    ASSERT_TRUE(inner.has_value()) << inner.error().describe();
    EXPECT_EQ(inner->props.string(tag::Subject), "Inner");
    // The inner message lives among its attachment's subnodes and not in the store's own node
    // tree, so it has no id to pass to Store::message and carries 0.
    EXPECT_EQ(inner->nid, 0u);

    // front() on an empty list would be undefined, but gtest evaluates the streamed part only when
    // the expectation fails, and then the list has at least one entry.
    EXPECT_TRUE(warnings->empty()) << warnings->front();
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, VariantTest,
                         ::testing::Values(Variant{Format::Ansi, Encryption::None, false},
                                           Variant{Format::Ansi, Encryption::Permute, false},
                                           Variant{Format::Ansi, Encryption::Cyclic, false},
                                           Variant{Format::Unicode, Encryption::None, false},
                                           Variant{Format::Unicode, Encryption::Permute, false},
                                           Variant{Format::Unicode, Encryption::Cyclic, false},
                                           Variant{Format::Unicode4K, Encryption::None, false},
                                           Variant{Format::Unicode4K, Encryption::None, true},
                                           Variant{Format::Unicode4K, Encryption::Permute, true}),
                         [](const ::testing::TestParamInfo<Variant>& p) {
                             // The name is built as format, encoding and an optional _zlib. The
                             // suffix matters: gtest needs unique names, and the two Unicode4K
                             // entries with Encryption::None differ in nothing else.
                             std::string n = std::string(formatName(p.param.format)) + "_" +
                                             std::string(encryptionName(p.param.enc)) +
                                             (p.param.compress ? "_zlib" : "");
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name, so dashes from the format or encryption names are replaced.
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(StoreTest, MultiLevelBTreesAreSearched) {
    MiniPst p = testing::sampleStore(Format::Unicode, Encryption::None);
    p.maxLeafEntries = 2; // many leaf pages under one or more index levels
    BuiltFile f = p.build();
    Opened o = openBytes(f.bytes);
    ASSERT_TRUE(o.store);
    auto st = testing::readEverything(*o.store);
    EXPECT_TRUE(st.failures.empty()) << st.failures.front();
    // The two messages are those listed in Inbox. The one embedded in the second attachment is not
    // part of this count.
    EXPECT_EQ(st.messages, 2u);
    EXPECT_EQ(st.attachmentBytes, testing::kAttachmentSize);
}

// The store is destroyed at the end of the inner block, while the message has been moved out of
// it. Its openData and openEmbedded must therefore keep alive whatever they read through, for both
// are first called after the store is gone.
TEST(StoreTest, MessageOutlivesItsStore) {
    BuiltFile f = testing::sampleStore(Format::Unicode, Encryption::Permute).build();
    Message m;
    {
        Opened o = openBytes(f.bytes);
        auto r = o.store->message(testing::kMsg1);
        ASSERT_TRUE(r.has_value());
        m = std::move(*r);
    }
    auto s = m.attachments[0].openData();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(readAll(**s), testing::attachmentPattern(testing::kAttachmentSize));
    EXPECT_TRUE(m.attachments[1].openEmbedded().has_value());
}

// ---- refused files ------------------------------------------------------------------------------

TEST(StoreTest, RefusesWhatItCannotRead) {
    // Built once; each case patches its own copy, so the faults do not add up.
    const Buf good = testing::sampleStore(Format::Unicode, Encryption::None).build().bytes;
    // The offset counts from the start of the file and follows the Unicode header layout. The
    // header's checksums are not recomputed after the patch. A mismatch there is only a warning,
    // so each case still has to fail with its own code and text.
    struct Case {
        const char* name;
        size_t offset;
        std::vector<uint8_t> bytes;
        ErrorCode code;
        const char* says;
    };
    const Case cases[] = {
        {"bad magic", 0, {'X'}, ErrorCode::NotPst, "not an outlook data file"},
        {"unknown version", 10, {37, 0}, ErrorCode::Unsupported, "wVer 37"},
        {"protected with information protection", 0x201, {0x10}, ErrorCode::Unsupported, "bCryptMethod 0x10"},
    };
    for (const auto& c : cases) {
        Buf b = good;
        std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + ptrdiff_t(c.offset));
        auto s = Store::openMemory(b);
        ASSERT_FALSE(s.has_value()) << c.name;
        EXPECT_EQ(s.error().code, c.code) << c.name;
        EXPECT_NE(s.error().message.find(c.says), std::string::npos) << c.name << ": " << s.error().message;
    }
    // These two bytes are a correct start of the file magic, but far too few for a header. Such a
    // file counts as not a PST, whereas a path that cannot be opened, below, is an Io error.
    auto tiny = Store::openMemory(Buf{0x21, 0x42});
    ASSERT_FALSE(tiny.has_value());
    EXPECT_EQ(tiny.error().code, ErrorCode::NotPst);
    auto missing = Store::open("/nonexistent/file.pst");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::Io);
}

TEST(StoreTest, BadHeaderCrcIsOnlyAWarning) {
    Buf b = testing::sampleStore(Format::Unicode, Encryption::Permute).build().bytes;
    b[4] ^= 0xFF; // dwCRCPartial
    Opened o = openBytes(b);
    ASSERT_TRUE(o.store);
    EXPECT_EQ(o.store->displayName(), "Mini Store");
    // The list copied by openBytes is enough here, since the header is checked during the open
    // itself.
    ASSERT_FALSE(o.warnings.empty());
    EXPECT_NE(o.warnings[0].find("header crc"), std::string::npos);
}

// ---- damage costs only the object that needs it --------------------------------------------------

// Patches the first byte of a block's stored data (data blocks are unencoded in these fixtures).
void patchBlock(BuiltFile& f, uint64_t bid, size_t at, std::initializer_list<uint8_t> bytes) {
    // Writes all the given bytes one after another: four bytes at offset 4 fill offsets 4 to 7 of
    // the block. The checksum in the block's trailer is left as it was, so a test that expects a
    // complaint about the content relies on the reader going on past a checksum mismatch. An
    // unknown block id makes at() throw.
    size_t i = 0;
    for (uint8_t b : bytes)
        f.bytes[f.blockOffset.at(bid) + at + i++] = b;
}

TEST(StoreTest, DamagedMessageFailsAloneWithItsLocation) {
    struct Case {
        const char* name;
        size_t at;
        std::initializer_list<uint8_t> bytes;
        const char* says;
    };
    // The offsets are those of the heap header at the start of the node's first block. The page
    // map offset at 0 becomes 0xFFF0, or 65520, past the end of any block. The client byte 0x7C
    // marks a table where a message needs a property context, 0xBC. The user root's low half
    // becomes 0x01E0, whose index, above the five type bits, is 0x1E0 / 32 = 15, more items than
    // this heap has.
    const Case cases[] = {
        {"heap signature", 2, {0x00}, "heap signature"},
        {"heap client", 3, {0x7C}, "expected 0xbc"},
        {"user root out of range", 4, {0xE0, 0x01}, "out of range"},
        {"page map beyond block", 0, {0xF0, 0xFF}, "page map"},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case so that the file carries exactly one fault.
        BuiltFile f = testing::sampleStore(Format::Unicode, Encryption::None).build();
        patchBlock(f, f.nodeBidData.at(testing::kMsg2), c.at, c.bytes);
        Opened o = openBytes(f.bytes);
        auto bad = o.store->message(testing::kMsg2);
        ASSERT_FALSE(bad.has_value()) << c.name;
        EXPECT_EQ(bad.error().code, ErrorCode::Corrupt) << c.name;
        // The error must name the message it belongs to, so that a caller walking many items can
        // tell which one was lost.
        EXPECT_EQ(bad.error().nid, testing::kMsg2) << c.name;
        EXPECT_NE(bad.error().message.find(c.says), std::string::npos)
            << c.name << ": " << bad.error().message;
        EXPECT_TRUE(o.store->message(testing::kMsg1).has_value()) << c.name;
        EXPECT_TRUE(o.store->subfolders(testing::kTopNid).has_value()) << c.name;
    }
}

TEST(StoreTest, BlockTrailerMismatchFailsThatBlockOnly) {
    // The id field alone damaged: the signature (of the offset and the id sought) still vouches
    // for the block, which is read with a warning. With the signature damaged too, it fails.
    for (const bool sigToo : {false, true}) {
        BuiltFile f = testing::sampleStore(Format::Unicode, Encryption::None).build();
        const uint64_t bid = f.nodeBidData.at(testing::kMsg2);
        const uint64_t ib = f.blockOffset.at(bid);
        // A block is stored with its 16-byte trailer at the very end of a run padded to a multiple
        // of 64. With 100 bytes of data, (100 + 16 + 63) / 64 * 64 = 128, so the trailer starts at
        // 112, its signature is at 114 (total - 14) and its block id at 120 (total - 8).
        const uint64_t total = (f.blockSize.at(bid) + 16 + 63) / 64 * 64;
        f.bytes[ib + total - 8] ^= 0x40; // trailer bid
        if (sigToo)
            f.bytes[ib + total - 14] ^= 0x01; // wSig
        auto warnings = std::make_shared<std::vector<std::string>>();
        auto store = Store::openMemory(f.bytes, [warnings](const Error& e) { warnings->push_back(e.describe()); });
        ASSERT_TRUE(store.has_value());
        auto msg = (*store)->message(testing::kMsg2);
        if (sigToo) {
            ASSERT_FALSE(msg.has_value());
            EXPECT_NE(msg.error().describe().find("block 0x"), std::string::npos) << msg.error().describe();
            // The error also gives the place in the file; 0 would mean that none was set.
            EXPECT_NE(msg.error().offset, 0u);
        } else {
            EXPECT_TRUE(msg.has_value()) << msg.error().describe();
            bool said = false;
            for (const auto& w : *warnings)
                said |= w.find("trailer carries id") != std::string::npos;
            EXPECT_TRUE(said);
        }
        EXPECT_TRUE((*store)->message(testing::kMsg1).has_value());
    }
}

TEST(StoreTest, DamagedAttachmentDataFailsOnlyItsStream) {
    BuiltFile f = testing::sampleStore(Format::Unicode, Encryption::None).build();
    // The attachment's data is the only XBLOCK in the file: make its total disagree.
    uint64_t xblock = 0;
    // Bit 2 of a block id marks an internal block, one that lists other blocks or subnodes. Of
    // these, a first byte of 1 with level 1 is an XBLOCK, a flat list of data blocks; the first
    // byte alone would also match the two-level kind.
    for (const auto& [bid, ib] : f.blockOffset)
        if ((bid & 2) && f.bytes[ib] == 1 && f.bytes[ib + 1] == 1)
            xblock = bid;
    ASSERT_NE(xblock, 0u);
    // Little-endian, so the block now claims 65535 bytes in total, whatever its data blocks add up
    // to.
    patchBlock(f, xblock, 4, {0xFF, 0xFF, 0x00, 0x00}); // lcbTotal
    Opened o = openBytes(f.bytes);
    auto m = o.store->message(testing::kMsg1);
    ASSERT_TRUE(m.has_value()) << m.error().describe();
    ASSERT_EQ(m->attachments.size(), 2u);
    auto s =
        m->attachments[0].openData ? m->attachments[0].openData() : Result<std::unique_ptr<ByteStream>>{};
    // Without openData, the line above yields a default Result, which holds a null stream and
    // counts as a success. Testing openData first keeps that null from being read in the loop
    // below.
    bool failed = !m->attachments[0].openData || !s.has_value();
    if (!failed) {
        Buf buf(70000);
        // The mismatch may be noticed when the stream is opened or only at some later read, so the
        // stream is drained to its end and an error at any point counts.
        for (;;) {
            auto n = (*s)->read(buf);
            if (!n) {
                failed = true;
                break;
            }
            if (*n == 0)
                break;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(m->attachments[1].openEmbedded().has_value());
}

TEST(StoreTest, BTreeDamageIsCaught) {
    struct Case {
        const char* name;
        std::function<void(BuiltFile&)> damage;
        const char* says;
        bool salvaged = false; // the page it hides is found by scanning the file: nothing fails
    };
    const Case cases[] = {
        {"child points back at the root",
         [](BuiltFile& f) {
             // First index entry of the root: BREF (bid at +8, ib at +16) aimed at the root itself.
             testing::putLe(f.bytes, f.nbtRootIb + 8, f.nbtRootBid, 8);
             // Followed blindly, this entry would lead from the root to itself for ever. It is
             // caught because a child page must lie at a lower level than its parent, and here
             // both are the same page.
             testing::putLe(f.bytes, f.nbtRootIb + 16, f.nbtRootIb, 8);
         },
         "level", true},
        {"entry count beyond the page",
         [](BuiltFile& f) {
             // 255 entries of 32 bytes would need 8160 bytes, while the count itself sits at 488,
             // right after the entry area. Every leaf is patched, so no lookup can end on a good
             // one.
             for (uint64_t ib : f.nbtLeafIbs)
                 f.bytes[ib + 488] = 0xFF; // cEnt
         },
         "does not fit"},
        // Both type bytes: a page of another kind (one damaged copy alone is told by the other).
        {"wrong page type",
         [](BuiltFile& f) {
             // 0x80 is the type of a block b-tree page, found here where the node b-tree expects
             // its own, 0x81.
             f.bytes[f.nbtLeafIbs[0] + 496] = 0x80; // ptype
             f.bytes[f.nbtLeafIbs[0] + 497] = 0x80; // ptypeRepeat
         },
         "type 0x80"},
    };
    for (const auto& c : cases) {
        MiniPst p = testing::sampleStore(Format::Unicode, Encryption::None);
        // With the small limit the root is an index page over several leaves. If everything fitted
        // into one leaf, the root would have no child entry to redirect.
        p.maxLeafEntries = 2;
        BuiltFile f = p.build();
        c.damage(f);
        auto warnings = std::make_shared<std::vector<std::string>>();
        auto store = Store::openMemory(f.bytes, [warnings](const Error& e) { warnings->push_back(e.describe()); });
        ASSERT_TRUE(store.has_value()) << c.name;
        auto st = testing::readEverything(**store);
        if (c.salvaged) {
            EXPECT_TRUE(st.failures.empty()) << c.name << ": " << st.failures.front();
            // Two things must be told, in one warning or in separate ones: what was wrong with the
            // page, and that its content came from the scan.
            bool said = false, scanned = false;
            for (const auto& w : *warnings) {
                said |= w.find(c.says) != std::string::npos;
                scanned |= w.find("found by scanning the file") != std::string::npos;
            }
            EXPECT_TRUE(said && scanned) << c.name;
            // The checks below require failures, which a salvaged case must not have.
            continue;
        }
        ASSERT_FALSE(st.failures.empty()) << c.name;
        bool said = false;
        for (const auto& s : st.failures)
            said |= s.find(c.says) != std::string::npos;
        EXPECT_TRUE(said) << c.name << ": " << st.failures.front();
    }
}

TEST(StoreTest, FolderThatListsItselfDoesNotLoop) {
    MiniPst p = testing::sampleStore(Format::Unicode, Encryption::None);
    // Inbox's hierarchy table names Inbox and the top folder.
    testing::SubnodeIds ids;
    testing::TcBuilder loop;
    loop.columns = {makeTag(tag::DisplayName, PT_UNICODE)};
    // One row is a direct loop, the folder inside itself; the other is a loop through its parent.
    loop.rows = {{testing::kInboxNid, {}}, {testing::kTopNid, {}}};
    for (auto& n : p.nodes)
        if (n.nid == (testing::tableNid(testing::kInboxNid, 0x0D)))
            n.data = loop.build(n.subnodes, ids);
    BuiltFile f = p.build();
    Opened o = openBytes(f.bytes);
    auto st = testing::readEverything(*o.store);
    // The top folder, Inbox and Empty, each visited once.
    EXPECT_EQ(st.folders.size(), 3u);
    auto kids = o.store->subfolders(testing::kInboxNid);
    ASSERT_TRUE(kids.has_value());
    // Both rows are already left out of what subfolders returns, so it is not left to the walk to
    // notice this loop.
    EXPECT_TRUE(kids->empty());
}

TEST(StoreTest, EmbeddedMessageThatContainsItselfIsRefused) {
    // Build once to learn the first message's blocks, then point the embedded object at them.
    MiniPst p = testing::sampleStore(Format::Unicode, Encryption::None);
    // The ids learned here are used in the second build, so the builder must give the first
    // message's blocks the same ids both times. The override changes only what the embedded object
    // points at.
    BuiltFile first = p.build();
    for (auto& n : p.nodes) {
        if (n.nid != testing::kMsg1)
            continue;
        for (auto& att : n.subnodes) {
            // This is the attachment that holds the embedded message, read below as
            // attachments[1]; its first subnode is the message object.
            if (att.nid != 0x8045)
                continue;
            att.subnodes[0].overrideBids = {first.nodeBidData.at(testing::kMsg1),
                                            first.nodeBidSub.at(testing::kMsg1)};
        }
    }
    BuiltFile f = p.build();
    Opened o = openBytes(f.bytes);
    auto m = o.store->message(testing::kMsg1);
    // The outer message still opens, because the embedded one is not followed until openEmbedded
    // is called. Only that call meets the cycle.
    ASSERT_TRUE(m.has_value());
    auto e = m->attachments[1].openEmbedded();
    ASSERT_FALSE(e.has_value());
    EXPECT_NE(e.error().message.find("contains itself"), std::string::npos) << e.error().describe();
}

// The sample store is laid out blocks first, then the node B-tree, then the block B-tree.
TEST(StoreTest, TruncatedFileGivesWhatLiesBeforeTheCut) {
    const BuiltFile built = testing::sampleStore(Format::Unicode, Encryption::None).build();
    const Buf& good = built.bytes;
    // The temporary store lives until the end of this statement, which is long enough, as the walk
    // returns its counts by value.
    const size_t whole = testing::readEverything(*openBytes(good).store).messages;
    struct Cut {
        size_t keep;
        bool everything; // every message read, or some fail
    };
    // Cut in the blocks or in the node B-tree's pages: what they held is gone. Cut in the block
    // B-tree: its leaves before the cut and the blocks' own trailers stand in for it.
    for (const Cut& c : {Cut{600, false}, Cut{good.size() / 2, false}, Cut{size_t(built.bbtRootIb), true},
                         Cut{good.size() - 700, true}}) {
        // Even the shortest cut, 600 bytes, keeps the whole 564-byte Unicode header, so every one
        // of these files still opens.
        Buf b(good.begin(), good.begin() + ptrdiff_t(c.keep));
        auto warnings = std::make_shared<std::vector<std::string>>();
        auto s = Store::openMemory(b, [warnings](const Error& e) { warnings->push_back(e.describe()); });
        ASSERT_TRUE(s.has_value()) << c.keep; // opening reads the header only
        auto st = testing::readEverything(**s);
        if (c.everything) {
            EXPECT_TRUE(st.failures.empty()) << c.keep << ": " << st.failures.front();
            EXPECT_EQ(st.messages, whole) << c.keep;
            // Both phrases must stand in the same warning, so that the scan is tied to the block
            // b-tree and not to some other page.
            bool said = false;
            for (const auto& w : *warnings)
                said |= w.find("block b-tree unreadable") != std::string::npos &&
                        w.find("found by scanning the file") != std::string::npos;
            EXPECT_TRUE(said) << c.keep;
        } else {
            EXPECT_FALSE(st.failures.empty()) << c.keep;
        }
    }
}

// A b-tree root page zeroed, as by a run of zeroes over it: lookups come from a scan of the file,
// and every item reads back as from the intact file, in each page size. 4 KiB-page files keep a
// compressed block's inflated size only in the block tree, so a block found by its trailer alone
// must still inflate.
TEST(StoreTest, ZeroedBTreeRootsAreReadThroughTheFileScan) {
    for (Variant v : {Variant{Format::Ansi, Encryption::Permute, false},
                      Variant{Format::Unicode, Encryption::Cyclic, false},
                      Variant{Format::Unicode4K, Encryption::None, false},
                      Variant{Format::Unicode4K, Encryption::None, true}}) {
        MiniPst mini = testing::sampleStore(v.format, v.enc, v.compress);
        mini.maxLeafEntries = 3; // roots over leaves, so that zeroing a root leaves its leaves
        const BuiltFile good = mini.build();
        Opened intact = openBytes(good.bytes);
        ASSERT_TRUE(intact.store);
        // The counts from the undamaged file are the yardstick for both zeroed roots of this
        // variant.
        const testing::WalkStats want = testing::readEverything(*intact.store);
        ASSERT_GT(want.messages, 0u);
        // Only Unicode4K has 4096-byte pages; zeroing 512 bytes there would leave the page's
        // trailer, at its end, in place.
        const unsigned page = v.format == Format::Unicode4K ? 4096 : 512;
        for (const auto& [root, tree] :
             {std::pair{good.nbtRootIb, "node"}, std::pair{good.bbtRootIb, "block"}}) {
            SCOPED_TRACE(std::string(tree) + " b-tree root zeroed, format " + std::to_string(int(v.format)) +
                         (v.compress ? ", compressed" : ""));
            Buf b = good.bytes;
            ASSERT_LE(root + page, b.size());
            // The trailer goes along with the entries, so nothing on the page still tells its
            // type, level or id.
            std::fill(b.begin() + ptrdiff_t(root), b.begin() + ptrdiff_t(root + page), 0);
            auto warnings = std::make_shared<std::vector<std::string>>();
            auto opened =
                Store::openMemory(b, [warnings](const Error& e) { warnings->push_back(e.describe()); });
            ASSERT_TRUE(opened.has_value()) << opened.error().describe();
            const testing::WalkStats got = testing::readEverything(**opened);
            EXPECT_TRUE(got.failures.empty()) << got.failures.front();
            EXPECT_EQ(got.messages, want.messages);
            EXPECT_EQ(got.attachments, want.attachments);
            EXPECT_EQ(got.attachmentBytes, want.attachmentBytes);
            EXPECT_EQ(got.properties, want.properties);
            // The warning must name the tree whose root was zeroed, which shows that the other one
            // was not blamed for it.
            const bool told = std::any_of(warnings->begin(), warnings->end(), [&](const std::string& w) {
                return w.find(std::string(tree) + " b-tree unreadable") != std::string::npos;
            });
            EXPECT_TRUE(told) << "warnings: " << (warnings->empty() ? "none" : warnings->front())
                              << (got.failures.empty() ? "" : " failure: " + got.failures.front());
        }
    }
}

// A compressed block whose deflate stream is damaged is an error of that block, named as such,
// never data: the store still opens and everything else reads.
TEST(StoreTest, DamagedCompressedBlockIsReportedNotRead) {
    const BuiltFile good = testing::sampleStore(Format::Unicode4K, Encryption::None, true).build();
    // Computed in a lambda called on the spot, so that a store which does not open gives 0 instead
    // of a null dereference.
    const size_t intact = [&] {
        Opened o = openBytes(good.bytes);
        return o.store ? testing::readEverything(*o.store).messages : 0;
    }();
    size_t damaged = 0;
    for (const auto& [bid, ib] : good.blockOffset) {
        const uint32_t cb = good.blockSize.at(bid);
        // 0x78 is the usual first byte of a zlib stream. Very small blocks are left out along with
        // the uncompressed ones.
        if (cb < 16 || good.bytes[ib] != 0x78) // zlib streams, as the writer made them
            continue;
        SCOPED_TRACE("block " + std::to_string(bid));
        ++damaged;
        Buf b = good.bytes;
        // XOR with a nonzero value is sure to change the byte, where writing a fixed value might
        // not. The middle lies past the two-byte zlib header, so a 200-byte block still looks like
        // zlib and goes wrong at byte 100.
        b[ib + cb / 2] ^= 0x5A;
        auto warnings = std::make_shared<std::vector<std::string>>();
        auto opened = Store::openMemory(b, [warnings](const Error& e) { warnings->push_back(e.describe()); });
        ASSERT_TRUE(opened.has_value()) << opened.error().describe();
        const testing::WalkStats got = testing::readEverything(**opened);
        // Which block is hit decides whether the damage costs an item, and is a failure of the
        // walk, or is only warned about, so both lists are searched.
        std::vector<std::string> told = got.failures;
        told.insert(told.end(), warnings->begin(), warnings->end());
        EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& w) {
            return w.find("compressed block does not inflate to its stated size") != std::string::npos;
        })) << (told.empty() ? "nothing told" : told.front());
        EXPECT_LE(got.messages, intact);
    }
    // Keeps the test from passing without having tested anything, should the fixture stop
    // producing compressed blocks.
    EXPECT_GT(damaged, 3u);
}

// About 1% of the bytes damaged, many times over: nothing may crash, hang or run away.
TEST(StoreTest, RandomDamageNeverCrashes) {
    // A fixed seed gives the same damage on every run, so a crash can be reproduced. The
    // arithmetic is unsigned and wraps at 32 bits by definition; the low eight bits are dropped
    // because in this kind of generator they repeat after very few steps.
    uint32_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245 + 12345;
        return seed >> 8;
    };
    for (Variant v : {Variant{Format::Ansi, Encryption::Permute, false},
                      Variant{Format::Unicode, Encryption::Cyclic, false},
                      Variant{Format::Unicode4K, Encryption::None, true}}) {
        const Buf good = testing::sampleStore(v.format, v.enc, v.compress).build().bytes;
        for (int round = 0; round < 60; ++round) {
            Buf b = good;
            // One write for every 100 bytes, so 500 in a file of 50000. They start at 0x200, which
            // spares the magic and version, or most rounds would end at the open. A Unicode header
            // runs on past that point, with its crypt method at 0x201, so a round can still be
            // refused.
            for (size_t k = 0; k < b.size() / 100; ++k)
                b[0x200 + rnd() % (b.size() - 0x200)] = uint8_t(rnd());
            auto s = Store::openMemory(b);
            // Either outcome of the open is fine and the result of the walk is ignored: the test
            // passes by coming to its end.
            if (s)
                (void)testing::readEverything(**s, 1000);
        }
    }
}

} // namespace
} // namespace pst
