// The product's mail store over files the PST writer makes: paths, lookups by path, item text and
// date, saving, and the retry-once wrapper.
#include "filter/local_date_time.h"
#include "mailstore/pst_session.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using mailstore::Call;

namespace {

// Passing std::nullopt for cls leaves the message class property out altogether, which is not the
// same as an empty class. The body is derived from the subject, so Mail("old") carries "Hello
// old".
pst::Message Mail(std::string subject, std::optional<std::string> cls = "IPM.Note") {
    pst::Message m;
    if (cls) {
        m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode(*cls));
    }
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE), pst::PropValue::unicode(subject));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), pst::PropValue::unicode("Hello " + subject));
    return m;
}

// Takes the bare property id and joins it with the systime type here. ft is a FILETIME count, the
// form pstwrite::fileTime returns and LocalDateTime::FromFileTime reads.
void SetTime(pst::Message& m, uint16_t id, uint64_t ft) {
    m.props.set(pst::makeTag(id, pst::PT_SYSTIME), pst::PropValue::systime(ft));
}

// Gives each test a directory of its own for the stores it writes and the items it saves, along
// with lookups that go through the retrying Call.
class PstSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart when several processes run at
        // the same time.
        dir_ = fs::temp_directory_path() / ("tarnwick-mailstore-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run skips TearDown, and its process id can come round again. The directory
        // must start empty because one test counts the files in it.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Call drops the reason for a failure, so a null result means either that no folder has this
    // path or that the lookup failed twice.
    std::unique_ptr<mailstore::Folder> Find(mailstore::Session& s, const std::string& path) {
        return Call(&s, &mailstore::Session::FolderByPath, path);
    }
    int32_t ItemCount(mailstore::Folder* f) {
        auto items = Call(f, &mailstore::Folder::Items);
        return Call(items.get(), &mailstore::ItemCollection::Count);
    }
    // Saves item 1 as RFC 822 and reads the subject back from the header. An empty string comes
    // back if no line starts with "Subject: ".
    std::string FirstSubject(mailstore::Folder* f) {
        // The subject is not an operation of the store; the saved file says which item it was.
        auto items = Call(f, &mailstore::Folder::Items);
        auto item = Call(items.get(), &mailstore::ItemCollection::ItemAt, 1u);
        // SaveAsFile refuses a path that already exists, so the counter gives every probe within a
        // test a fresh name.
        const fs::path out = dir_ / ("probe-" + std::to_string(probes_++) + ".eml");
        EXPECT_TRUE(Call(item.get(), &mailstore::Item::SaveAsFile, out, mailstore::kSaveAsRfc822));
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Subject: ")) {
                // getline removes the LF but leaves the CR of the mail line ending. The 10 is the
                // 9 characters of "Subject: " plus that CR: "Subject: twin 1" with its CR has 16
                // characters, so 6 are kept, "twin 1".
                return line.substr(9, line.size() - 10);
            }
        }
        return {};
    }

    fs::path dir_;
    int probes_ = 0;
};

TEST_F(PstSessionTest, PathsNameEachFolderAndLeadBackToIt) {
    pstwrite::StoreBuilder b("Archive");
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    // A second folder of the same name under the same parent. Its path must differ from the first
    // one's, so it is expected as "Inbox (2)".
    const uint32_t twin = b.addFolder(b.root(), "Inbox");
    // The name itself holds the path separator. It has to appear in the path as %5C, the percent
    // escape of a backslash, or it would read as two levels.
    const uint32_t slash = b.addFolder(b.root(), "a\\b");
    const uint32_t sub = b.addFolder(inbox, "Old");
    b.addMessage(inbox, Mail("first"));
    b.addMessage(twin, Mail("twin 1"));
    b.addMessage(twin, Mail("twin 2"));
    b.addMessage(slash, Mail("slash"));
    b.addMessage(sub, Mail("old"));
    ASSERT_TRUE(b.write(dir_ / "a.pst"));

    // Looked up before anything was walked, then again after.
    auto session = mailstore::CreatePstSession();
    EXPECT_FALSE(Call(session.get(), &mailstore::Session::MailSystemText).empty());
    auto store = Call(session.get(), &mailstore::Session::OpenPstStore, dir_ / "a.pst");
    ASSERT_TRUE(store);
    EXPECT_TRUE(Call(session.get(), &mailstore::Session::LoggedOn));
    // No folder has been listed yet, so the " (2)" must be worked out by the lookup itself and
    // agree with what Path reports further down. The temporary folder lives until the end of the
    // full expression, so the raw pointer stays valid during the call.
    EXPECT_EQ(FirstSubject(Find(*session, "\\\\Archive\\Inbox (2)").get()), "twin 1");
    EXPECT_EQ(FirstSubject(Find(*session, "\\\\Archive\\Inbox\\Old").get()), "old");

    auto root = Call(store.get(), &mailstore::Store::RootFolder);
    EXPECT_EQ(Call(root.get(), &mailstore::Folder::Path), "\\\\Archive");
    auto subs = Call(root.get(), &mailstore::Folder::Subfolders);
    ASSERT_EQ(Call(subs.get(), &mailstore::FolderCollection::Count), 3);
    std::vector<std::string> paths;
    // FolderAt counts from 1, and the expected list follows the order in which the folders were
    // added.
    for (int32_t k = 1; k <= 3; ++k) {
        auto f = Call(subs.get(), &mailstore::FolderCollection::FolderAt, k);
        paths.push_back(Call(f.get(), &mailstore::Folder::Path));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"\\\\Archive\\Inbox", "\\\\Archive\\Inbox (2)",
                                               "\\\\Archive\\a%5Cb"}));
    EXPECT_EQ(ItemCount(Find(*session, "\\\\Archive\\Inbox").get()), 1);
    EXPECT_EQ(ItemCount(Find(*session, "\\\\Archive\\Inbox (2)").get()), 2);
    EXPECT_EQ(FirstSubject(Find(*session, "\\\\Archive\\a%5Cb").get()), "slash");
    // Unescaped, this path asks for a folder "b" inside a folder "a", and neither exists.
    EXPECT_FALSE(Find(*session, "\\\\Archive\\a\\b"));
    EXPECT_FALSE(Find(*session, "\\\\Archive\\Nothing"));

    // The store and root objects are still held here, so the failed lookup afterwards comes from
    // logging off and not from the store having been released.
    Call(session.get(), &mailstore::Session::LogOff);
    EXPECT_FALSE(Call(session.get(), &mailstore::Session::LoggedOn));
    EXPECT_FALSE(Find(*session, "\\\\Archive\\Inbox")) << "a logged-off store is not searched";
}

// With an empty store name the root path comes from the file name minus its last extension only:
// "mailbox.2019.ost" gives "mailbox.2019", not "mailbox".
TEST_F(PstSessionTest, AStoreWithoutANameIsNamedAfterItsFile) {
    pstwrite::StoreBuilder b("");
    b.addMessage(b.addFolder(b.root(), "Inbox"), Mail("x"));
    ASSERT_TRUE(b.write(dir_ / "mailbox.2019.ost"));
    auto session = mailstore::CreatePstSession();
    auto store = Call(session.get(), &mailstore::Session::OpenPstStore, dir_ / "mailbox.2019.ost");
    auto root = Call(store.get(), &mailstore::Store::RootFolder);
    EXPECT_EQ(Call(root.get(), &mailstore::Folder::Path), "\\\\mailbox.2019");

    // Ask is used instead of Call because it also reports whether the call failed and why. Call
    // hands back the value alone.
    auto missing = mailstore::Ask(session.get(), &mailstore::Session::OpenPstStore, dir_ / "none.pst");
    EXPECT_TRUE(missing.failed);
    EXPECT_FALSE(missing.value);
    EXPECT_FALSE(missing.why.empty());
}

// The date is taken from delivery, then submission, then creation, then last modification. Items 0
// to 2 each carry two neighbouring times of that order, so a swapped pair would show up as a wrong
// date.
TEST_F(PstSessionTest, ItemTextIsTheClassAndTheDateTheFirstTimeItHas) {
    const uint64_t delivery = pstwrite::fileTime(2014, 5, 1, 10, 22, 33);
    const uint64_t submit = pstwrite::fileTime(2013, 1, 2, 3, 4, 5);
    const uint64_t creation = pstwrite::fileTime(2012, 6, 7, 8, 9, 10);
    const uint64_t modified = pstwrite::fileTime(2011, 11, 12, 13, 14, 15);
    std::vector<pst::Message> items(6, Mail("m"));
    SetTime(items[0], pst::tag::MessageDeliveryTime, delivery);
    SetTime(items[0], pst::tag::ClientSubmitTime, submit);
    SetTime(items[1], pst::tag::ClientSubmitTime, submit);
    SetTime(items[1], pst::tag::CreationTime, creation);
    SetTime(items[2], pst::tag::CreationTime, creation);
    SetTime(items[2], pst::tag::LastModificationTime, modified);
    SetTime(items[3], pst::tag::LastModificationTime, modified);
    items[5] = Mail("classless", std::nullopt);
    pstwrite::StoreBuilder b("S");
    const uint32_t f = b.addFolder(b.root(), "F");
    // Replaces the "IPM.Note" that Mail set. This item and the classless one get no time at all.
    items[4].props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE),
                       pst::PropValue::unicode("IPM.Contact"));
    for (const pst::Message& m : items) {
        b.addMessage(f, m);
    }
    ASSERT_TRUE(b.write(dir_ / "s.pst"));

    auto session = mailstore::CreatePstSession();
    auto store = Call(session.get(), &mailstore::Session::OpenPstStore, dir_ / "s.pst");
    auto folder = Find(*session, "\\\\S\\F");
    auto collection = Call(folder.get(), &mailstore::Folder::Items);
    ASSERT_EQ(Call(collection.get(), &mailstore::ItemCollection::Count), 6);
    // Expected dates pass through the project's own conversion, so this test checks which time is
    // chosen and not the arithmetic of the conversion.
    auto ole = [](uint64_t ft) { return *filter::LocalDateTime::FromFileTime(ft).ToOleDate(); };
    // The last two items have no time and are expected to give 0, which is a date value and not a
    // failure. The classless item is expected to read as "IPM.Note".
    const double expected[] = {ole(delivery), ole(submit), ole(creation), ole(modified), 0, 0};
    const std::string classes[] = {"IPM.Note", "IPM.Note", "IPM.Note", "IPM.Note", "IPM.Contact", "IPM.Note"};
    // ItemAt counts from 1 while the arrays count from 0, hence the i - 1.
    for (uint32_t i = 1; i <= 6; ++i) {
        auto item = Call(collection.get(), &mailstore::ItemCollection::ItemAt, i);
        ASSERT_TRUE(item);
        EXPECT_EQ(Call(item.get(), &mailstore::Item::Text), classes[i - 1]) << i;
        auto date = item->Date();
        ASSERT_TRUE(date) << i;
        EXPECT_DOUBLE_EQ(*date, expected[i - 1]) << i;
    }
    // Valid positions are 1 to 6, so the positions just outside both ends must give no item.
    EXPECT_FALSE(Call(collection.get(), &mailstore::ItemCollection::ItemAt, 7u));
    EXPECT_FALSE(Call(collection.get(), &mailstore::ItemCollection::ItemAt, 0u));
}

TEST_F(PstSessionTest, SavingWritesRfc822AndNeverReplacesAFile) {
    pstwrite::StoreBuilder b("S");
    b.addMessage(b.addFolder(b.root(), "F"), Mail("saved"));
    ASSERT_TRUE(b.write(dir_ / "s.pst"));
    auto session = mailstore::CreatePstSession();
    auto store = Call(session.get(), &mailstore::Session::OpenPstStore, dir_ / "s.pst");
    auto folder = Find(*session, "\\\\S\\F");
    auto items = Call(folder.get(), &mailstore::Folder::Items);
    auto item = Call(items.get(), &mailstore::ItemCollection::ItemAt, 1u);
    const fs::path target = dir_ / "x.eml";
    EXPECT_TRUE(Call(item.get(), &mailstore::Item::SaveAsFile, target, mailstore::kSaveAsRfc822));
    const auto size = fs::file_size(target);
    EXPECT_GT(size, 0u);

    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the save is tried on it.
    std::ofstream(dir_ / "taken.eml") << "keep me";
    auto again = mailstore::Ask(item.get(), &mailstore::Item::SaveAsFile, dir_ / "taken.eml",
                                mailstore::kSaveAsRfc822);
    EXPECT_TRUE(again.failed);
    std::ifstream in(dir_ / "taken.eml");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
    // Format 0 is refused, and the count below shows that y.eml was not created either.
    EXPECT_TRUE(mailstore::Ask(item.get(), &mailstore::Item::SaveAsFile, dir_ / "y.eml", 0).failed);
    EXPECT_TRUE(mailstore::Ask(item.get(), &mailstore::Item::SaveAsFile, dir_ / "no/such/dir/z.eml",
                               mailstore::kSaveAsRfc822)
                    .failed);
    // Both the store and the saved files lie directly in dir_, so anything left by the three
    // failed saves, even a newly made "no" directory, would raise the count above 3.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) {
        ++files;
    }
    EXPECT_EQ(files, 3u) << "s.pst, x.eml, taken.eml: no temporary file is left behind";
}

// The damage is expected to hit the first message only, so the order of the two addMessage calls
// matters.
TEST_F(PstSessionTest, AnItemThatCannotBeReadFailsItsTextAndDate) {
    pstwrite::StoreBuilder b("S", pstwrite::Options{.damage = pstwrite::Damage::BadHeapSignature});
    const uint32_t f = b.addFolder(b.root(), "F");
    b.addMessage(f, Mail("broken"));
    b.addMessage(f, Mail("fine"));
    ASSERT_TRUE(b.write(dir_ / "d.pst"));
    auto session = mailstore::CreatePstSession();
    auto store = Call(session.get(), &mailstore::Session::OpenPstStore, dir_ / "d.pst");
    // The folder object is gone after this statement, so the collection has to work without it.
    auto items = Call(Find(*session, "\\\\S\\F").get(), &mailstore::Folder::Items);
    // An unreadable item still counts and keeps its position, otherwise "fine" would move up to 1.
    ASSERT_EQ(Call(items.get(), &mailstore::ItemCollection::Count), 2);
    auto broken = Call(items.get(), &mailstore::ItemCollection::ItemAt, 1u);
    EXPECT_TRUE(mailstore::Ask(broken.get(), &mailstore::Item::Text).failed);
    // An unreadable item has no date value at all, unlike a readable item without times, which
    // gives 0.
    EXPECT_FALSE(broken->Date());
    auto fine = Call(items.get(), &mailstore::ItemCollection::ItemAt, 2u);
    EXPECT_EQ(Call(fine.get(), &mailstore::Item::Text), "IPM.Note");
}

// The wrapper: once more after a failure, then the empty result; nothing at all on no object.
struct Flaky {
    // Counts every attempt, failed ones included, so a test can see how often the wrapper really
    // called.
    int calls = 0;
    // How many of the first calls fail; later ones succeed.
    int failures = 0;
    // The attempt number goes into the failure text so that a test can tell which attempt's reason
    // was passed on.
    mailstore::Result<std::string> Name(const std::string& suffix) {
        if (++calls <= failures) {
            return std::unexpected(mailstore::Failure{"try " + std::to_string(calls)});
        }
        return "name" + suffix;
    }
    // The same behaviour without a value, for operations where only success or failure matters.
    mailstore::Result<void> Touch() {
        if (++calls <= failures) {
            return std::unexpected(mailstore::Failure{"no"});
        }
        return {};
    }
};

TEST(AskTest, CallsOnceMoreThenGivesTheEmptyResult) {
    // Each row gives the failures to stage, then the expected calls, value and outcome. With 1
    // failure the second call yields "name!"; with 5 the wrapper still stops after 2 calls and
    // returns the empty string.
    struct Case {
        int failures;
        int calls;
        std::string value;
        bool failed;
    } cases[] = {{0, 1, "name!", false}, {1, 2, "name!", false}, {2, 2, "", true}, {5, 2, "", true}};
    for (const Case& c : cases) {
        Flaky f{.calls = 0, .failures = c.failures};
        auto answer = mailstore::Ask(&f, &Flaky::Name, std::string("!"));
        EXPECT_EQ(f.calls, c.calls);
        EXPECT_EQ(answer.value, c.value);
        EXPECT_EQ(answer.failed, c.failed);
        if (c.failed) {
            // The reason reported is that of the last attempt, not the first.
            EXPECT_EQ(answer.why, "try 2");
        }
    }
    // For an operation without a value, Call's result tells whether it succeeded: two failures use
    // up both attempts, while one is made good by the retry.
    Flaky twice{.calls = 0, .failures = 2};
    EXPECT_FALSE(mailstore::Call(&twice, &Flaky::Touch));
    Flaky once{.calls = 0, .failures = 1};
    EXPECT_TRUE(mailstore::Call(&once, &Flaky::Touch));
    // The pointer needs its type so that the object and the member function match; on null the
    // wrapper reports a failure with an empty value instead of making the call.
    Flaky* none = nullptr;
    auto missing = mailstore::Ask(none, &Flaky::Name, std::string("!"));
    EXPECT_TRUE(missing.failed);
    EXPECT_EQ(missing.value, "");
}

} // namespace
