// Items prepared ahead on worker threads give exactly what the items give on their own: the same
// text, date and file bytes, whatever the limits, the hint or the order the items are taken in,
// and nothing hangs or leaks when collections and sessions go away while workers are busy.
#include "mailstore/pst_session.h"
#include "pstwrite/builder.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using mailstore::Call;

namespace {

constexpr uint64_t kDay = 864000000000ull; // FILETIME ticks

pst::Message Mail(int n, size_t attachmentBytes) {
    pst::Message m;
    if (n % 5 != 4) { // every fifth item names no class
        m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE),
                    pst::PropValue::unicode("IPM.Note"));
    }
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                pst::PropValue::unicode("Item " + std::to_string(n)));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE),
                pst::PropValue::unicode(std::string(200 + 97 * n, char('a' + n % 26))));
    if (n % 3 != 2) { // every third item has no date at all
        m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                    pst::PropValue::systime(131000000000000000ull + uint64_t(n) * 40 * kDay));
    }
    if (attachmentBytes > 0) {
        pst::Bytes data(attachmentBytes);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = uint8_t(i * 131 + n);
        }
        pst::Attachment a;
        a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(1));
        a.props.set(pst::makeTag(pst::tag::AttachLongFilename, pst::PT_UNICODE),
                    pst::PropValue::unicode("data" + std::to_string(n) + ".bin"));
        a.dataSize = data.size();
        a.openData = [data]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
            return pst::memoryStream(data);
        };
        m.attachments.push_back(std::move(a));
    }
    return m;
}

// What the engine sees of one item.
struct Seen {
    std::string text;
    std::string date; // as text, so NaN compares equal to NaN
    std::string file;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.text << " @" << s.date << " (" << s.file.size() << " bytes)";
}

std::string Contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A session with some workers, a store open in it, and the items of one of its folders.
struct Opened {
    std::unique_ptr<mailstore::Session> session;
    std::unique_ptr<mailstore::Store> store;
    std::unique_ptr<mailstore::ItemCollection> items;
};

Opened Open(unsigned workers, const fs::path& file, const std::string& folder) {
    mailstore::PstSessionOptions options;
    options.workers = workers;
    Opened o;
    o.session = mailstore::CreatePstSessionWith(options);
    o.store = Call(o.session.get(), &mailstore::Session::OpenPstStore, file);
    o.items = Call(Call(o.session.get(), &mailstore::Session::FolderByPath, folder).get(),
                   &mailstore::Folder::Items);
    return o;
}

class LookaheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-lookahead-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        pstwrite::StoreBuilder b("Ahead");
        const uint32_t f = b.addFolder(b.root(), "F");
        const uint32_t g = b.addFolder(b.root(), "G");
        for (int n = 0; n < 24; ++n) {
            b.addMessage(f, Mail(n, n % 7 == 3 ? 150000 : n % 4 == 1 ? 3000 : 0));
        }
        for (int n = 0; n < 5; ++n) {
            b.addMessage(g, Mail(100 + n, 0));
        }
        ASSERT_TRUE(b.write(dir_ / "a.pst"));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Opens the store, then takes the items of `folder` at `order` (1-based).
    std::vector<Seen> Take(mailstore::Session& session, const std::string& folder,
                           const std::vector<uint32_t>& order) {
        auto store = Call(&session, &mailstore::Session::OpenPstStore, dir_ / "a.pst");
        auto f = Call(&session, &mailstore::Session::FolderByPath, "\\\\Ahead\\" + folder);
        auto items = Call(f.get(), &mailstore::Folder::Items);
        std::vector<Seen> seen;
        for (uint32_t i : order) {
            seen.push_back(See(Call(items.get(), &mailstore::ItemCollection::ItemAt, i).get()));
        }
        return seen;
    }

    Seen See(mailstore::Item* item) {
        Seen s;
        s.text = Call(item, &mailstore::Item::Text);
        auto date = item->Date();
        s.date = date ? std::to_string(*date) : "error";
        const fs::path out = dir_ / ("out-" + std::to_string(files_++) + ".eml");
        if (Call(item, &mailstore::Item::SaveAsFile, out, mailstore::kSaveAsRfc822)) {
            s.file = Contents(out);
        }
        return s;
    }

    // Entries of the test's folder other than the store and the files the test saved: what a
    // save left behind.
    std::vector<std::string> Strays() const {
        std::vector<std::string> strays;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (!name.ends_with(".pst") && !(name.starts_with("out-") && name.ends_with(".eml"))) {
                strays.push_back(name);
            }
        }
        return strays;
    }

    static std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
        std::vector<uint32_t> v;
        for (uint32_t i = from; i <= to; ++i) {
            v.push_back(i);
        }
        return v;
    }

    fs::path dir_;
    int files_ = 0;
};

TEST_F(LookaheadTest, WorkersGiveWhatTheItemsGiveOnTheirOwn) {
    mailstore::PstSessionOptions alone;
    alone.workers = 0;
    const std::vector<uint32_t> forward = Range(1, 24);
    const std::vector<Seen> expected = Take(*mailstore::CreatePstSessionWith(alone), "F", forward);
    ASSERT_EQ(expected.size(), 24u);
    for (const Seen& s : expected) {
        ASSERT_FALSE(s.file.empty());
    }

    std::vector<uint32_t> scattered{24, 3, 4, 4, 1, 17, 18, 19, 2, 24, 23};
    struct Case {
        const char* name;
        unsigned workers;
        mailstore::LookaheadLimits limits;
        std::function<bool(double)> willSave;
        std::vector<uint32_t> order;
    };
    const Case cases[] = {
        {"one worker", 1, {}, {}, forward},
        {"three workers", 3, {}, {}, forward},
        {"one item ahead", 2, {.itemsAhead = 1}, {}, forward},
        {"no bytes held ahead", 2, {.bytesAhead = 1}, {}, forward},
        {"large files composed by the item", 2, {.largestComposed = 4096}, {}, forward},
        {"hint saves nothing", 2, {}, [](double) { return false; }, forward},
        {"hint saves undated items only", 2, {}, [](double d) { return d == 0; }, forward},
        {"taken out of order", 2, {}, {}, scattered},
        {"taken backwards", 2, {.itemsAhead = 4}, {}, {forward.rbegin(), forward.rend()}},
        // What a worker meets must not end the process: the item is handed back to the engine.
        {"an exception on every worker", 2, {},
         [engine = std::this_thread::get_id()](double) -> bool {
             if (std::this_thread::get_id() != engine) {
                 throw std::runtime_error("thrown on a worker");
             }
             return true;
         },
         forward},
    };
    for (const Case& c : cases) {
        mailstore::PstSessionOptions options;
        options.workers = c.workers;
        options.limits = c.limits;
        auto session = mailstore::CreatePstSessionWith(options);
        if (c.willSave) {
            session->HintSaved(c.willSave);
        }
        const std::vector<Seen> seen = Take(*session, "F", c.order);
        ASSERT_EQ(seen.size(), c.order.size()) << c.name;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i], expected[c.order[i] - 1]) << c.name << ", item " << c.order[i];
        }
        EXPECT_EQ(Strays(), std::vector<std::string>{}) << c.name;
    }
}

// While the item it asks for is still with a worker, the engine's thread prepares the next ones
// itself; those come out as they would on their own, and the worker's are still taken in turn.
TEST_F(LookaheadTest, TheEnginePreparesItemsRatherThanWaitForASlowWorker) {
    mailstore::PstSessionOptions alone;
    alone.workers = 0;
    const std::vector<uint32_t> forward = Range(1, 24);
    const std::vector<Seen> expected = Take(*mailstore::CreatePstSessionWith(alone), "F", forward);

    mailstore::PstSessionOptions options;
    options.workers = 1;
    auto session = mailstore::CreatePstSessionWith(options);
    std::atomic<int> byEngine = 0;
    session->HintSaved([&byEngine, engine = std::this_thread::get_id()](double) {
        if (std::this_thread::get_id() == engine) {
            ++byEngine;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    });
    EXPECT_EQ(Take(*session, "F", forward), expected);
    EXPECT_GT(byEngine.load(), 0);
    EXPECT_EQ(Strays(), std::vector<std::string>{});
}

// Workers write a folder's files where the engine saved its last item; when the engine moves on
// to another directory, or to one the files cannot be linked into, every file still comes out
// the same, and nothing is left where the workers wrote before.
TEST_F(LookaheadTest, FilesFollowTheEngineFromDirectoryToDirectory) {
    mailstore::PstSessionOptions alone;
    alone.workers = 0;
    const std::vector<Seen> expected = Take(*mailstore::CreatePstSessionWith(alone), "F", Range(1, 24));

    // Another file system, where one is at hand: a file written ahead cannot be linked there.
    fs::path elsewhere;
    for (const fs::path& candidate : {fs::path("/dev/shm"), fs::path("/run")}) {
        std::error_code ec;
        if (fs::is_directory(candidate, ec) && ::access(candidate.c_str(), W_OK) == 0) {
            struct stat there = {}, here = {};
            if (::stat(candidate.c_str(), &there) == 0 && ::stat(dir_.c_str(), &here) == 0 &&
                there.st_dev != here.st_dev) {
                elsewhere = candidate / ("tarnwick-lookahead-" + std::to_string(::getpid()));
                break;
            }
        }
    }

    Opened o = Open(2, dir_ / "a.pst", "\\\\Ahead\\F");
    // Items 1-6 into a, 7-12 into b with a removed after them, 13-18 elsewhere, 19-24 into b.
    const fs::path a = dir_ / "a", b = dir_ / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    std::vector<fs::path> dirs{a, b, elsewhere.empty() ? a : elsewhere, b};
    if (!elsewhere.empty()) {
        fs::create_directories(elsewhere);
    }
    for (uint32_t i = 1; i <= 24; ++i) {
        const fs::path& into = dirs[(i - 1) / 6];
        if (i == 13 && elsewhere.empty()) {
            fs::create_directories(a);
        }
        auto item = Call(o.items.get(), &mailstore::ItemCollection::ItemAt, i);
        EXPECT_EQ(Call(item.get(), &mailstore::Item::Text), expected[i - 1].text) << i;
        const fs::path out = into / ("out-" + std::to_string(i) + ".eml");
        ASSERT_TRUE(Call(item.get(), &mailstore::Item::SaveAsFile, out, mailstore::kSaveAsRfc822)) << i;
        EXPECT_EQ(Contents(out), expected[i - 1].file) << i;
        if (i == 8) {
            fs::remove_all(a);
        }
    }
    o = {};
    size_t files = 0;
    for (const fs::path& d : {a, b, elsewhere}) {
        if (!d.empty() && fs::exists(d)) {
            for (const auto& e : fs::directory_iterator(d)) {
                EXPECT_TRUE(e.path().filename().string().starts_with("out-")) << e.path();
                ++files;
            }
        }
    }
    EXPECT_EQ(files, 18u); // items 1-6 went with a
    if (!elsewhere.empty()) {
        fs::remove_all(elsewhere);
    }
}

// A save never replaces a file, whether a worker wrote the item ahead or the item writes itself,
// and says so the same way.
TEST_F(LookaheadTest, ANameThatIsTakenIsLeftAlone) {
    std::vector<std::string> messages;
    for (unsigned workers : {0u, 2u}) {
        Opened o = Open(workers, dir_ / "a.pst", "\\\\Ahead\\F");
        const fs::path into = dir_ / ("w" + std::to_string(workers));
        fs::create_directories(into);
        const fs::path taken = into / "taken.eml";
        std::ofstream(taken) << "keep";
        for (uint32_t i = 1; i <= 10; ++i) {
            auto item = Call(o.items.get(), &mailstore::ItemCollection::ItemAt, i);
            const fs::path out = i == 7 ? taken : into / (std::to_string(i) + ".eml");
            auto saved =
                mailstore::Ask(item.get(), &mailstore::Item::SaveAsFile, out, mailstore::kSaveAsRfc822);
            EXPECT_EQ(saved.failed, i == 7) << workers << ", item " << i;
            if (i == 7) {
                messages.push_back(saved.why);
            }
        }
        std::ifstream in(taken);
        std::string kept;
        std::getline(in, kept);
        EXPECT_EQ(kept, "keep") << workers;
        EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator{}), 10) << workers;
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("File exists"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].substr(messages[0].find(':')), messages[1].substr(messages[1].find(':')));
}

TEST_F(LookaheadTest, SwitchingFoldersAndLettingGoMidwayLosesNothing) {
    mailstore::PstSessionOptions alone;
    alone.workers = 0;
    auto reference = mailstore::CreatePstSessionWith(alone);
    const std::vector<Seen> f = Take(*reference, "F", Range(1, 24));
    const std::vector<Seen> g = Take(*reference, "G", Range(1, 5));

    mailstore::PstSessionOptions two;
    two.workers = 2;
    auto session = mailstore::CreatePstSessionWith(two);
    auto store = Call(session.get(), &mailstore::Session::OpenPstStore, dir_ / "a.pst");
    auto fItems =
        Call(Call(session.get(), &mailstore::Session::FolderByPath, std::string("\\\\Ahead\\F")).get(),
             &mailstore::Folder::Items);
    auto gItems =
        Call(Call(session.get(), &mailstore::Session::FolderByPath, std::string("\\\\Ahead\\G")).get(),
             &mailstore::Folder::Items);
    // F's workers start, then G's take their place while F's items are still wanted.
    EXPECT_EQ(See(Call(fItems.get(), &mailstore::ItemCollection::ItemAt, 1u).get()), f[0]);
    EXPECT_EQ(See(Call(gItems.get(), &mailstore::ItemCollection::ItemAt, 1u).get()), g[0]);
    EXPECT_EQ(See(Call(fItems.get(), &mailstore::ItemCollection::ItemAt, 2u).get()), f[1]);
    EXPECT_EQ(See(Call(gItems.get(), &mailstore::ItemCollection::ItemAt, 2u).get()), g[1]);
    // An item that outlives its collection still answers.
    auto late = Call(fItems.get(), &mailstore::ItemCollection::ItemAt, 20u);
    fItems.reset();
    EXPECT_EQ(See(late.get()), f[19]);
    // Everything let go while the workers are busy with G.
    auto busy = Call(gItems.get(), &mailstore::ItemCollection::ItemAt, 3u);
    session.reset();
    store.reset();
    gItems.reset();
    EXPECT_EQ(See(busy.get()), g[2]);
}

TEST_F(LookaheadTest, AnItemNoWorkerCanReadFailsAsOnItsOwn) {
    pstwrite::StoreBuilder b("S", pstwrite::Options{.damage = pstwrite::Damage::BadHeapSignature});
    const uint32_t f = b.addFolder(b.root(), "F");
    b.addMessage(f, Mail(1, 0));
    b.addMessage(f, Mail(2, 0));
    ASSERT_TRUE(b.write(dir_ / "d.pst"));
    for (unsigned workers : {0u, 2u}) {
        Opened o = Open(workers, dir_ / "d.pst", "\\\\S\\F");
        auto broken = Call(o.items.get(), &mailstore::ItemCollection::ItemAt, 1u);
        EXPECT_TRUE(mailstore::Ask(broken.get(), &mailstore::Item::Text).failed) << workers;
        EXPECT_FALSE(broken->Date()) << workers;
        EXPECT_TRUE(mailstore::Ask(broken.get(), &mailstore::Item::SaveAsFile, dir_ / "b.eml",
                                   mailstore::kSaveAsRfc822)
                        .failed)
            << workers;
        auto fine = Call(o.items.get(), &mailstore::ItemCollection::ItemAt, 2u);
        EXPECT_EQ(Call(fine.get(), &mailstore::Item::Text), "IPM.Note") << workers;
    }
}

} // namespace
