// Round trips through the project's reader: what the builder writes comes back identically, for
// each format and encryption, including trees and tables too big for one block.
#include "tests/pstwrite/support.h"

#include <gtest/gtest.h>
#include <map>

namespace pstwrite::testing {
namespace {

struct Variant {
    pst::Format format;
    pst::Encryption encryption;
};

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so the name is
// put together from plain words, the format first and the encryption after the underscore.
std::string variantName(const ::testing::TestParamInfo<Variant>& i) {
    return std::string(pst::formatName(i.param.format) == "ANSI" ? "Ansi" : "Unicode") + "_" +
           std::string(pst::encryptionName(i.param.encryption));
}

// Messages and children are kept in the order they were added. The tests compare by position, so
// the reader has to return them in that same order.
struct WrittenFolder {
    std::string name, containerClass;
    std::vector<std::pair<uint32_t, Message>> messages;
    std::vector<uint32_t> children;
};

// The store the variant tests write, remembered as written.
struct Expected {
    std::string displayName;
    // Keyed by the nid the builder handed out and includes the root, which has no name or class
    // recorded here.
    std::map<uint32_t, WrittenFolder> folders;
    uint32_t root = 0;
};

// Fills the builder and records the same content in step, so the two cannot drift apart as long as
// additions go through the two lambdas. With ansi set, names keep to Western European letters;
// otherwise they mix Greek, Japanese and emoji.
Expected buildVariantStore(StoreBuilder& b, bool ansi) {
    Expected e;
    // The builder gets its display name in its constructor, so this only repeats it. A caller that
    // compares the name must have passed the same text.
    e.displayName = ansi ? "Archiv d'été" : "Αρχείο 2014 – 日本 🎉";
    e.root = b.root();
    e.folders[e.root] = {};
    auto folder = [&](uint32_t parent, const std::string& name, const std::string& cls = "IPF.Note") {
        uint32_t nid = b.addFolder(parent, name, cls);
        e.folders[nid] = {name, cls, {}, {}};
        // The parent must already be recorded, or the index operator would quietly create a
        // nameless entry for it.
        e.folders[parent].children.push_back(nid);
        return nid;
    };
    auto message = [&](uint32_t f, Message m) {
        // std::move is only a cast, so addMessage still sees the full message. The move itself
        // happens when emplace_back builds the pair, after addMessage has returned.
        e.folders[f].messages.emplace_back(b.addMessage(f, m), std::move(m));
    };

    const uint32_t inbox = folder(e.root, "Inbox");
    folder(e.root, "Inbox"); // a sibling with the same name
    // This and the next names are legal in a store but awkward elsewhere: empty, full of
    // characters that file systems reject, the two dot names, and one of 300 characters.
    folder(e.root, "");
    folder(e.root, R"(a\b/c:d?e*f"g<h>i|j)");
    folder(e.root, ".");
    folder(e.root, "..");
    folder(e.root, std::string(300, 'L'));
    folder(e.root, ansi ? "Boîte d'envoi" : "Εισερχόμενα 受信トレイ 📥");
    // Builds a chain of six nested folders, level 0 to level 5. The variable ends up at the
    // innermost, which later gets a message of its own.
    uint32_t deep = e.root;
    for (int i = 0; i < 6; ++i)
        deep = folder(deep, "level " + std::to_string(i));
    const uint32_t contacts = folder(e.root, "Contacts", "IPF.Contact");

    // The attachment sizes cross the storage limits: no data, a small value, 3580 bytes as the
    // largest single heap allocation, and 20000 bytes, which at up to 8176 bytes per Unicode block
    // take three blocks.
    Message rich = richMessage(1);
    rich.attachments.push_back(byValue("small.txt", pattern(100, 3)));
    rich.attachments.push_back(byValue("empty.bin", {}));
    rich.attachments.push_back(byValue("exactly-heap.bin", pattern(3580, 4)));
    rich.attachments.push_back(byValue("three blocks.bin", pattern(20000, 5)));
    // Two levels of embedding, each with a file of its own. The messages are put together from the
    // inside out, so each is complete before it is wrapped.
    Message inner = richMessage(2);
    inner.attachments.push_back(byValue("inner.txt", pattern(5000, 6)));
    Message innermost = richMessage(3, false);
    innermost.attachments.push_back(byValue("innermost.txt", pattern(10, 7)));
    inner.attachments.push_back(embedded(innermost));
    rich.attachments.push_back(embedded(inner));
    message(inbox, rich);
    message(inbox, richMessage(4, false));
    Message bare; // no properties, no recipients
    message(inbox, bare);
    message(deep, richMessage(5));

    Message contact;
    contact.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE),
                      PropValue::unicode("IPM.Contact"));
    contact.props.set(pst::makeTag(pst::tag::DisplayName, pst::PT_UNICODE),
                      PropValue::unicode("Jonas Weber"));
    contact.props.setNamed({pst::PSETID_Address, 0x8083u}, PropValue::unicode("jonas@example.com"));
    message(contacts, contact);

    Message view; // an associated item: in no contents table
    view.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE),
                   PropValue::unicode("IPM.Microsoft.FolderDesign"));
    // Deliberately not recorded in the expected contents. If the reader listed it among the
    // Inbox's messages, the item count would be 4 where 3 are expected.
    b.addAssociated(inbox, view);
    return e;
}

class VariantRoundTrip : public ::testing::TestWithParam<Variant> {};

// Starts at the root and compares each folder's children and messages with the record by position
// and nid, then checks at the end that nothing was left unvisited.
TEST_P(VariantRoundTrip, ReaderGetsBackEveryFolderMessageAndAttachment) {
    ScratchDir dir;
    const Variant v = GetParam();
    const bool ansi = v.format == pst::Format::Ansi;
    StoreBuilder named(ansi ? "Archiv d'été" : "Αρχείο 2014 – 日本 🎉", Options{v.format, v.encryption});
    Expected e2 = buildVariantStore(named, ansi);
    ASSERT_TRUE(named.write(dir / "store.pst").has_value());

    auto opened = pst::Store::open(dir / "store.pst");
    ASSERT_TRUE(opened.has_value()) << opened.error().describe();
    pst::Store& s = **opened;
    EXPECT_EQ(s.format(), v.format);
    EXPECT_EQ(s.encryption(), v.encryption);
    EXPECT_EQ(s.displayName(), e2.displayName);
    auto root = s.rootFolder();
    ASSERT_TRUE(root.has_value()) << root.error().describe();
    EXPECT_EQ(root->nid, e2.root);

    // Walk the tree the reader sees and compare each level with what was written.
    std::vector<uint32_t> pending{e2.root};
    size_t foldersSeen = 0, messagesSeen = 0;
    while (!pending.empty()) {
        const uint32_t nid = pending.back();
        pending.pop_back();
        const WrittenFolder& want = e2.folders.at(nid);
        auto subs = s.subfolders(nid);
        ASSERT_TRUE(subs.has_value()) << subs.error().describe();
        // Has to stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(subs->size(), want.children.size()) << want.name;
        for (size_t i = 0; i < subs->size(); ++i) {
            const pst::FolderInfo& f = (*subs)[i];
            const WrittenFolder& w = e2.folders.at(want.children[i]);
            // The nid is what tells the two sibling folders named Inbox apart; their names and
            // classes are equal.
            EXPECT_EQ(f.nid, want.children[i]);
            EXPECT_EQ(f.name, w.name);
            EXPECT_EQ(f.containerClass, w.containerClass);
            EXPECT_EQ(f.contentCount, w.messages.size()) << w.name;
            EXPECT_EQ(f.hasSubfolders, !w.children.empty()) << w.name;
            pending.push_back(f.nid);
            ++foldersSeen;
        }
        auto items = s.contents(nid);
        ASSERT_TRUE(items.has_value()) << items.error().describe();
        ASSERT_EQ(items->size(), want.messages.size()) << want.name;
        for (size_t i = 0; i < items->size(); ++i) {
            EXPECT_EQ((*items)[i], want.messages[i].first);
            auto m = s.message((*items)[i]);
            ASSERT_TRUE(m.has_value()) << m.error().describe();
            EXPECT_EQ(m->nid, want.messages[i].first);
            expectSameMessage(want.messages[i].second, *m, want.name + " item " + std::to_string(i));
            ++messagesSeen;
        }
    }
    // Folders are counted as children of another folder, so the root is left out: 16 recorded
    // entries give 15 seen.
    EXPECT_EQ(foldersSeen, e2.folders.size() - 1);
    // Three messages in the Inbox, one in the deepest folder and one contact. Embedded messages
    // and the associated item are not listed in any folder's contents.
    EXPECT_EQ(messagesSeen, 5u);
}

TEST_P(VariantRoundTrip, SameCallsGiveTheSameBytes) {
    ScratchDir dir;
    const Variant v = GetParam();
    // Each file comes from a fresh builder, so equal bytes depend on the calls alone and not on
    // state kept from an earlier write.
    for (const char* name : {"a.pst", "b.pst"}) {
        StoreBuilder b("Same", Options{v.format, v.encryption});
        buildVariantStore(b, v.format == pst::Format::Ansi);
        ASSERT_TRUE(b.write(dir / name).has_value());
    }
    Bytes a = readFile(dir / "a.pst"), c = readFile(dir / "b.pst");
    // A lower bound on the size, so that two equally empty files cannot pass as a match.
    EXPECT_GT(a.size(), 0x4400u);
    EXPECT_TRUE(a == c);
}

// Both formats with each of the three encryptions, six runs of every test in the fixture.
INSTANTIATE_TEST_SUITE_P(AllVariants, VariantRoundTrip,
                         ::testing::Values(Variant{pst::Format::Unicode, pst::Encryption::None},
                                           Variant{pst::Format::Unicode, pst::Encryption::Permute},
                                           Variant{pst::Format::Unicode, pst::Encryption::Cyclic},
                                           Variant{pst::Format::Ansi, pst::Encryption::None},
                                           Variant{pst::Format::Ansi, pst::Encryption::Permute},
                                           Variant{pst::Format::Ansi, pst::Encryption::Cyclic}),
                         variantName);

// Tables and trees past one block: a contents table whose rows and index span many blocks, a
// hierarchy table of hundreds of folders, node and block B-trees of three levels.
TEST(RoundTrip, LongTablesAndDeepTrees) {
    ScratchDir dir;
    for (pst::Format format : {pst::Format::Unicode, pst::Format::Ansi}) {
        StoreBuilder b("Big", Options{format, pst::Encryption::Permute});
        const uint32_t inbox = b.addFolder(b.root(), "Inbox");
        std::vector<uint32_t> nids;
        for (int i = 0; i < 1200; ++i) {
            Message m;
            m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE),
                        PropValue::unicode("IPM.Note"));
            // Long enough that the table's heap runs past block 8, where a bitmap header starts.
            m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                        PropValue::unicode("Message number " + std::to_string(i) + std::string(60, '.')));
            // Each message is one tick of 100 nanoseconds later than the one before, so no two
            // share a delivery time.
            m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                        PropValue::systime(133000000000000000ull + uint64_t(i)));
            nids.push_back(b.addMessage(inbox, m));
        }
        // A message whose own heap spans many blocks and whose property tree needs an index level.
        Message wide;
        // Uses tags 0x4000 to 0x42BB, which stay clear of the binary ones from 0x5000. At 8 bytes
        // a record, 700 properties need 5600 bytes, more than the 3580 a single heap allocation
        // can hold, so the tree has to split.
        for (uint16_t i = 0; i < 700; ++i)
            wide.props.set(pst::makeTag(uint16_t(0x4000 + i), pst::PT_LONG), PropValue::i32(i));
        // 60 values of 900 bytes make 54000 bytes, each value small enough for the heap, which
        // therefore has to spread over several blocks.
        for (uint16_t i = 0; i < 60; ++i)
            wide.props.set(pst::makeTag(uint16_t(0x5000 + i), pst::PT_BINARY),
                           PropValue::binary(pattern(900, i)));
        const uint32_t wideNid = b.addMessage(inbox, wide);
        nids.push_back(wideNid);
        std::vector<uint32_t> folders;
        for (int i = 0; i < 400; ++i)
            folders.push_back(b.addFolder(b.root(), "Folder " + std::to_string(i)));
        const auto file = dir / (format == pst::Format::Ansi ? "ansi.pst" : "unicode.pst");
        ASSERT_TRUE(b.write(file).has_value());

        auto s = pst::Store::open(file);
        ASSERT_TRUE(s.has_value()) << s.error().describe();
        auto items = (*s)->contents(inbox);
        ASSERT_TRUE(items.has_value()) << items.error().describe();
        EXPECT_EQ(*items, nids);
        auto wideBack = (*s)->message(wideNid);
        ASSERT_TRUE(wideBack.has_value()) << wideBack.error().describe();
        expectSameMessage(wide, *wideBack, "wide message");
        // The last nid belongs to the wide message, so the one before it, index 1201 - 2 = 1199,
        // is the last numbered message.
        auto last = (*s)->message(nids[nids.size() - 2]);
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->props.string(pst::tag::Subject), "Message number 1199" + std::string(60, '.'));
        auto subs = (*s)->subfolders(b.root());
        ASSERT_TRUE(subs.has_value()) << subs.error().describe();
        ASSERT_EQ(subs->size(), 401u);
        // 1200 numbered messages and the wide one.
        EXPECT_EQ((*subs)[0].contentCount, 1201u);
        for (size_t i = 0; i < folders.size(); ++i) {
            // The Inbox was added first and takes position 0, so the numbered folders are shifted
            // by one.
            EXPECT_EQ((*subs)[i + 1].nid, folders[i]);
            EXPECT_EQ((*subs)[i + 1].name, "Folder " + std::to_string(i));
        }
    }
}

// Attachment data made on the fly, never held whole by the test or, as the memory budget
// shows, by the writer.
class GeneratedStream final : public pst::ByteStream {
public:
    // Setting the lowest bit keeps the state from being zero, a value the shifts and XORs in read
    // could never leave. Equal size and seed give equal bytes, which lets a second instance serve
    // as the reference.
    GeneratedStream(uint64_t size, uint32_t seed) : size_(size), x_(seed | 1) {}
    pst::Result<size_t> read(std::span<uint8_t> out) override {
        // Cut to what is left, so a read at the end returns 0. It also keeps pos_ from passing
        // size_, so the subtraction cannot wrap around.
        size_t n = size_t(std::min<uint64_t>(out.size(), size_ - pos_));
        for (size_t i = 0; i < n; ++i) {
            // The state advances once per byte, not once per call, so the content does not depend
            // on how the reader or writer splits its reads.
            x_ ^= x_ << 13;
            x_ ^= x_ >> 17;
            x_ ^= x_ << 5;
            out[i] = uint8_t(x_);
        }
        pos_ += n;
        return n;
    }
    uint64_t size() const override { return size_; }

private:
    uint64_t size_, pos_ = 0;
    uint32_t x_;
};

TEST(RoundTrip, LargeAttachmentsStreamThroughDataTrees) {
    ScratchDir dir;
    struct Case {
        pst::Format format;
        pst::Encryption encryption;
        uint64_t size; // Unicode: 3 MB is one XBLOCK, 9 MB needs an XXBLOCK (over 1021 blocks)
    };
    // At 8176 bytes per Unicode block, 9,000,000 bytes take 1101 blocks, over the 1021 that one
    // XBLOCK can list, while 3,000,000 bytes take only 367.
    for (const Case c : {Case{pst::Format::Unicode, pst::Encryption::None, 9'000'000},
                         Case{pst::Format::Unicode, pst::Encryption::Cyclic, 3'000'000},
                         Case{pst::Format::Ansi, pst::Encryption::Permute, 3'000'000}}) {
        StoreBuilder b("Large", Options{c.format, c.encryption});
        const uint32_t inbox = b.addFolder(b.root(), "Inbox");
        Message m;
        pst::Attachment a;
        // Method 1 marks an attachment stored by value.
        a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), PropValue::i32(1));
        a.dataSize = c.size;
        // Makes a new stream at position 0 for every call. It refers to the loop's case, which
        // must live until write has pulled the data through.
        a.openData = [&c]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
            return std::make_unique<GeneratedStream>(c.size, 77);
        };
        m.attachments.push_back(std::move(a));
        const uint32_t nid = b.addMessage(inbox, m);
        ASSERT_TRUE(b.write(dir / "large.pst").has_value());

        auto s = pst::Store::open(dir / "large.pst");
        ASSERT_TRUE(s.has_value());
        auto got = (*s)->message(nid);
        ASSERT_TRUE(got.has_value()) << got.error().describe();
        ASSERT_EQ(got->attachments.size(), 1u);
        EXPECT_EQ(got->attachments[0].dataSize, c.size);
        auto gs = got->attachments[0].openData();
        ASSERT_TRUE(gs.has_value()) << gs.error().describe();
        // Generates the expected bytes again alongside the reader, so neither side is held in
        // memory beyond a buffer of 100000 bytes.
        GeneratedStream want(c.size, 77);
        Bytes wb(100000), gb(100000);
        uint64_t total = 0;
        for (;;) {
            auto wn = want.read(wb);
            size_t filled = 0;
            // The reader may return less than was asked for, so its pieces are gathered until they
            // match the length of the expected chunk.
            while (filled < *wn) {
                auto gn = (*gs)->read(std::span(gb).subspan(filled, *wn - filled));
                ASSERT_TRUE(gn.has_value()) << gn.error().describe();
                // Zero bytes at this point mean the stored data is too short. Stopping here also
                // keeps the inner loop from running forever.
                ASSERT_GT(*gn, 0u) << "data ends early at " << total + filled;
                filled += *gn;
            }
            ASSERT_TRUE(std::equal(wb.begin(), wb.begin() + ptrdiff_t(*wn), gb.begin())) << "near " << total;
            total += *wn;
            if (*wn == 0)
                break;
        }
        EXPECT_EQ(total, c.size);
    }
}

TEST(RoundTrip, ProblemsAreReportedByWrite) {
    ScratchDir dir;
    {
        StoreBuilder b("x");
        // No folder has this nid. The add call itself is not checked; the error has to come out of
        // write.
        b.addMessage(0x12345622, Message{});
        auto r = b.write(dir / "a.pst");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, pst::ErrorCode::NotFound);
    }
    {
        StoreBuilder b("x");
        Message m;
        pst::Attachment a;
        // The source fails when it is opened, and its own error has to come back from write with
        // the message unchanged.
        a.openData = []() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
            return std::unexpected(pst::Error{pst::ErrorCode::Io, "source gone"});
        };
        m.attachments.push_back(std::move(a));
        b.addMessage(b.addFolder(b.root(), "Inbox"), m);
        auto r = b.write(dir / "b.pst");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "source gone");
        // Since a repeated write after a success gives the finished file again, the builder has to
        // remember that this one failed. The line after checks that no partial file is left under
        // the target name.
        EXPECT_FALSE(b.write(dir / "b.pst").has_value()) << "a second try must not pass off the broken file";
        EXPECT_FALSE(std::filesystem::exists(dir / "b.pst"));
    }
    {
        // The reader's library knows this format, but the builder does not write it and has to say
        // so.
        StoreBuilder b("x", Options{pst::Format::Unicode4K});
        auto r = b.write(dir / "c.pst");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, pst::ErrorCode::Unsupported);
    }
    {
        // An embedded message that contains itself would never end: refused at a fixed depth.
        StoreBuilder b("x");
        Message m;
        pst::Attachment a;
        // Method 5 marks an attachment that is an embedded message.
        a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), PropValue::i32(5));
        // Declared before it is assigned so that the lambda can refer to itself. It is captured by
        // reference and so has to outlive the write below. Each call returns a message whose only
        // attachment opens the same function again.
        std::function<pst::Result<Message>()> loop;
        loop = [&loop]() -> pst::Result<Message> {
            Message inner;
            pst::Attachment again;
            again.openEmbedded = loop;
            inner.attachments.push_back(std::move(again));
            return inner;
        };
        a.openEmbedded = loop;
        m.attachments.push_back(std::move(a));
        b.addMessage(b.addFolder(b.root(), "Inbox"), m);
        auto r = b.write(dir / "d.pst");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, pst::ErrorCode::Limit);
    }
}

// Here one builder writes two files in a row, unlike the variant test with its fresh builder per
// file. The second write must neither fail nor add anything to what the first produced.
TEST(RoundTrip, WriteTwiceCopiesTheFinishedFile) {
    ScratchDir dir;
    StoreBuilder b("Twice");
    b.addMessage(b.addFolder(b.root(), "Inbox"), richMessage(9));
    ASSERT_TRUE(b.write(dir / "one.pst").has_value());
    ASSERT_TRUE(b.write(dir / "two.pst").has_value());
    EXPECT_TRUE(readFile(dir / "one.pst") == readFile(dir / "two.pst"));
}

} // namespace
} // namespace pstwrite::testing
