// One open file read by several Stores: Stores from openAnother() read the same bytes on other
// threads at the same time, and a file cut short under an open Store gives errors, not a crash.
#include "pst/io.h"
#include "pst/ndb.h"
#include "pst/store.h"
#include "pstwrite/builder.h"
#include "tests/pst/walk.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace pst {
namespace {

namespace fs = std::filesystem;

Bytes pattern(size_t n, size_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 31 + seed + i / 509);
    return b;
}

constexpr size_t kMessages = 60;
constexpr size_t kDataSize = 40000; // several blocks, so streams run past the first windows

// Every message with its own subject, body and attachment bytes, so a read from the wrong place
// or another thread's buffer shows as a difference.
fs::path writeStore(const std::string& name) {
    pstwrite::StoreBuilder b("Shared Store", pstwrite::Options{});
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    const uint32_t sub = b.addFolder(inbox, "Sub");
    for (size_t i = 0; i < kMessages; ++i) {
        Message m;
        m.props.set(makeTag(tag::MessageClass, PT_UNICODE), PropValue::unicode("IPM.Note"));
        m.props.set(makeTag(tag::Subject, PT_UNICODE), PropValue::unicode("message " + std::to_string(i)));
        m.props.set(makeTag(tag::Body, PT_UNICODE),
                    PropValue::unicode(std::string(100 + i * 97, char('a' + i % 26))));
        Attachment a;
        a.props.set(makeTag(tag::AttachLongFilename, PT_UNICODE), PropValue::unicode("data.bin"));
        a.dataSize = kDataSize;
        a.openData = [i]() -> Result<std::unique_ptr<ByteStream>> {
            return memoryStream(pattern(kDataSize, i));
        };
        m.attachments.push_back(a);
        b.addMessage(i % 3 == 0 ? sub : inbox, m);
    }
    const fs::path path = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()) + ".pst");
    auto r = b.write(path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().describe());
    return path;
}

struct Read {
    std::vector<PropertyBag> props; // each message's, then each of its attachments'
    std::vector<Bytes> data;        // each attachment's bytes
    std::vector<std::string> failures;
};

// Reads the store twice over, so the second pass meets the caches the first one filled.
Read readAll(Store& store) {
    Read out;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<FolderInfo> todo;
        if (auto root = store.rootFolder())
            todo.push_back(*root);
        else
            out.failures.push_back(root.error().describe());
        while (!todo.empty()) {
            FolderInfo f = todo.back();
            todo.pop_back();
            if (auto subs = store.subfolders(f.nid))
                todo.insert(todo.end(), subs->begin(), subs->end());
            auto items = store.contents(f.nid);
            if (!items) {
                out.failures.push_back(items.error().describe());
                continue;
            }
            for (uint32_t nid : *items) {
                auto m = store.message(nid);
                if (!m) {
                    out.failures.push_back(m.error().describe());
                    continue;
                }
                out.props.push_back(m->props);
                for (const auto& a : m->attachments) {
                    out.props.push_back(a.props);
                    auto s =
                        a.openData ? a.openData() : std::unexpected(Error{ErrorCode::NotFound, "no data"});
                    if (!s) {
                        out.failures.push_back(s.error().describe());
                        continue;
                    }
                    Bytes bytes((*s)->size());
                    size_t done = 0;
                    while (done < bytes.size()) {
                        auto n = (*s)->read(std::span(bytes).subspan(done));
                        if (!n || *n == 0) {
                            out.failures.push_back(n ? "short attachment" : n.error().describe());
                            break;
                        }
                        done += *n;
                    }
                    out.data.push_back(std::move(bytes));
                }
            }
        }
    }
    return out;
}

TEST(SharedFileTest, StoresOfOneFileReadTheSameOnTwoThreadsAtOnce) {
    const fs::path path = writeStore("shared");
    auto first = Store::open(path);
    ASSERT_TRUE(first.has_value()) << first.error().describe();
    auto second = (*first)->openAnother();
    ASSERT_TRUE(second.has_value()) << second.error().describe();
    fs::remove(path); // both read the open file, which no longer has a name

    Read a, b;
    std::thread ta([&] { a = readAll(**first); });
    std::thread tb([&] { b = readAll(**second); });
    ta.join();
    tb.join();

    EXPECT_TRUE(a.failures.empty()) << a.failures.front();
    EXPECT_TRUE(b.failures.empty()) << b.failures.front();
    EXPECT_EQ(a.props.size(), 2 * 2 * kMessages);
    EXPECT_TRUE(a.props == b.props);
    ASSERT_EQ(a.data.size(), 2 * kMessages);
    EXPECT_TRUE(a.data == b.data);
    std::set<Bytes> distinct(a.data.begin(), a.data.end());
    EXPECT_EQ(distinct.size(), kMessages);
}

TEST(SharedFileTest, AStoreOutlivesTheOneItCameFrom) {
    const fs::path path = writeStore("outlives");
    auto first = Store::open(path);
    ASSERT_TRUE(first.has_value());
    const Read before = readAll(**first);
    auto second = (*first)->openAnother();
    ASSERT_TRUE(second.has_value());
    first->reset();
    fs::remove(path);
    const Read after = readAll(**second);
    EXPECT_TRUE(after.failures.empty()) << after.failures.front();
    EXPECT_TRUE(before.props == after.props);
    EXPECT_TRUE(before.data == after.data);
}

// What one reader of a file says while it reads one message: the warnings, each "shared" or not.
struct Told {
    std::vector<Error> said;
    bool namesDamaged() const {
        return std::ranges::any_of(
            said, [](const Error& e) { return e.message.find("name-to-id") != std::string::npos; });
    }
    std::set<std::string> shared() const {
        std::set<std::string> out;
        for (const Error& e : said)
            if (e.shared)
                out.insert(e.describe());
        return out;
    }
};

// The name-to-id map is read once per file and judged by what its own reads meet, so every reader
// of the file gives its items the same verdict and passes on the same store damage, whichever
// reader read the map and whatever that reader had read before.
TEST(SharedFileTest, EveryReaderOfAFileJudgesTheNameToIdMapAlike) {
    using pstwrite::Damage;
    const struct {
        Damage damage;
        bool namesDamaged;
    } cases[] = {{Damage::None, false},
                 {Damage::BadNameMapCrc, true},
                 // The map's block vouches for its block b-tree entry: the page is the store's damage.
                 {Damage::NameMapBbtLeafCrc, false},
                 // Nothing vouches for the blocks a node entry names.
                 {Damage::NameMapNbtLeafCrc, true}};
    for (const auto& c : cases) {
        pstwrite::StoreBuilder b("Names", pstwrite::Options{.damage = c.damage});
        const uint32_t inbox = b.addFolder(b.root(), "Inbox");
        for (size_t i = 0; i < 40; ++i) {
            Message m;
            m.props.set(makeTag(tag::MessageClass, PT_UNICODE), PropValue::unicode("IPM.Note"));
            m.props.set(makeTag(tag::Subject, PT_UNICODE), PropValue::unicode("named " + std::to_string(i)));
            m.props.setNamed(NamedProp{PSETID_Common, 0x8503u}, PropValue::boolean(true));
            b.addMessage(inbox, m);
        }
        const fs::path path = fs::path(::testing::TempDir()) / ("names-" + std::to_string(int(c.damage)) +
                                                                "-" + std::to_string(::getpid()) + ".pst");
        ASSERT_TRUE(b.write(path).has_value());
        const auto label = "damage " + std::to_string(int(c.damage));

        // In either order: the first store walks its folders before it reads a message, the
        // store opened from it reads a message straight away.
        for (const bool walkerFirst : {true, false}) {
            Told walkerSaid, freshSaid;
            auto walker = Store::open(path, [&](const Error& e) { walkerSaid.said.push_back(e); });
            ASSERT_TRUE(walker.has_value()) << label;
            auto fresh = (*walker)->openAnother([&](const Error& e) { freshSaid.said.push_back(e); });
            ASSERT_TRUE(fresh.has_value()) << label;
            auto root = (*walker)->rootFolder();
            ASSERT_TRUE(root.has_value()) << label;
            auto subs = (*walker)->subfolders(root->nid);
            ASSERT_TRUE(subs.has_value() && !subs->empty()) << label;
            auto items = (*walker)->contents(subs->front().nid);
            ASSERT_TRUE(items.has_value() && items->size() == 40) << label;
            walkerSaid.said.clear(); // what the walk met is not the message's
            auto readFresh = [&] { EXPECT_TRUE((*fresh)->message(items->back()).has_value()) << label; };
            auto readWalker = [&] { EXPECT_TRUE((*walker)->message(items->front()).has_value()) << label; };
            if (walkerFirst) {
                readWalker();
                readFresh();
            } else {
                readFresh();
                readWalker();
            }
            EXPECT_EQ(walkerSaid.namesDamaged(), c.namesDamaged) << label << " walker first " << walkerFirst;
            EXPECT_EQ(freshSaid.namesDamaged(), c.namesDamaged) << label << " walker first " << walkerFirst;
            // The map's own damage reaches both readers' sinks, as the store's.
            if (c.damage == Damage::BadNameMapCrc) {
                EXPECT_FALSE(walkerSaid.shared().empty()) << label;
                EXPECT_FALSE(freshSaid.shared().empty()) << label;
            }
        }
        fs::remove(path);
    }
}

// Block buffers go back to their reader for the next block once no one holds them: a block still
// held keeps its bytes while many others are read through spare buffers, and outlives its reader.
TEST(SharedFileTest, AHeldBlockKeepsItsBytesWhileBuffersAreReusedAndOutlivesItsReader) {
    pstwrite::StoreBuilder b("Blocks", pstwrite::Options{.encryption = Encryption::Permute});
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    for (size_t i = 0; i < 8; ++i) {
        Message m;
        m.props.set(makeTag(tag::MessageClass, PT_UNICODE), PropValue::unicode("IPM.Note"));
        Attachment a;
        a.dataSize = kDataSize;
        a.openData = [i]() -> Result<std::unique_ptr<ByteStream>> {
            return memoryStream(pattern(kDataSize, i));
        };
        m.attachments.push_back(a);
        b.addMessage(inbox, m);
    }
    const fs::path path = fs::path(::testing::TempDir()) / ("blocks-" + std::to_string(::getpid()) + ".pst");
    ASSERT_TRUE(b.write(path).has_value());
    auto src = io::openFile(path);
    ASSERT_TRUE(src.has_value());
    auto ndb = ndb::Ndb::open(std::move(*src), nullptr);
    ASSERT_TRUE(ndb.has_value());
    fs::remove(path);
    std::vector<uint64_t> bids;
    ASSERT_TRUE((*ndb)->forEachNode([&](const ndb::NodeEntry& e) { bids.push_back(e.bidData); }).has_value());
    std::vector<ndb::BlockData> held;
    std::vector<Bytes> copies;
    for (size_t i = 0; i < bids.size(); i += 3) {
        auto blk = (*ndb)->block(bids[i], ndb::Ndb::Keep::No);
        ASSERT_TRUE(blk.has_value());
        held.push_back(*blk);
        copies.emplace_back((*blk)->begin(), (*blk)->end());
    }
    for (int round = 0; round < 4; ++round) // each read takes a spare buffer and gives it back
        for (uint64_t bid : bids)
            ASSERT_TRUE((*ndb)->block(bid, ndb::Ndb::Keep::No).has_value());
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_TRUE(std::ranges::equal(*held[i], copies[i])) << "block " << i;
    ndb->reset();
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_TRUE(std::ranges::equal(*held[i], copies[i])) << "block " << i << " after its reader went";
}

TEST(SharedFileTest, AFileCutShortUnderAnOpenStoreGivesErrorsNotACrash) {
    const fs::path path = writeStore("cut");
    auto store = Store::open(path);
    ASSERT_TRUE(store.has_value());
    auto root = (*store)->rootFolder();
    ASSERT_TRUE(root.has_value());
    auto other = (*store)->openAnother();
    ASSERT_TRUE(other.has_value());
    ASSERT_GT(fs::file_size(path), 10 * kDataSize); // most of the store is past the cut
    fs::resize_file(path, 64 * 1024);               // a page boundary: every later page is gone

    for (Store* s : {store->get(), other->get()}) {
        const Read r = readAll(*s);
        EXPECT_FALSE(r.failures.empty());
        EXPECT_LT(r.data.size(), 2 * kMessages);
        bool io = false;
        for (const auto& f : r.failures)
            io = io || f.find("read failed") != std::string::npos;
        EXPECT_TRUE(io) << (r.failures.empty() ? "" : r.failures.front());
    }
    fs::remove(path);
}

} // namespace
} // namespace pst
