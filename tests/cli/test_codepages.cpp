// ANSI stores written on systems of eight languages: folder names, subjects, bodies, attachment
// and recipient names come out of `tarnwick list` and `tarnwick convert` as the same Unicode
// text, each item read in its own code page, items and folders that name none in the store's
// (learnt from its items, or given with --codepage).
#include "cli/list_command.h"
#include "end_to_end.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <iconv.h>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes ANSI stores into a temporary directory, runs the list command in-process and a conversion
// over them, and compares both results with the UTF-8 strings of one table. Ansi turns a table
// string into raw code page bytes, Mail spreads such bytes over a message, its recipient and its
// attachment, and StoreBuilder makes the file. Results come back as JSON: List parses what the
// command printed, while Summaries has a Python script read the written .eml files. Items are
// matched by subject, so no two messages of a test may share one. The last test needs no store and
// passes only bad options.
struct Language {
    uint32_t codePage;
    std::string folder, subject, body, attachment, person;
};

// Order matters: the second test takes the Cyrillic row by its index, 4, and the first test uses
// the next row as each store's foreign language.
const Language kLanguages[] = {
    {932, "削除済みアイテム", "会議の議事録", "本文です。よろしくお願いします。", "報告書.txt", "山田 太郎"},
    {936, "已删除邮件", "会议纪要", "这是正文。", "报告.txt", "张伟"},
    {949, "지운 편지함", "회의록", "본문입니다.", "보고서.txt", "김민수"},
    {950, "刪除的郵件", "會議記錄", "這是內文。", "報告.txt", "陳大文"},
    {1251, "Удалённые", "Протокол совещания", "Текст письма.", "Отчёт.txt", "Иван Петров"},
    {1253, "Διαγραμμένα", "Πρακτικά συνάντησης", "Κείμενο μηνύματος.", "Αναφορά.txt", "Γιώργος Παπαδόπουλος"},
    {1255, "פריטים שנמחקו", "פרוטוקול ישיבה", "גוף ההודעה.", "דוח.txt", "דוד כהן"},
    {1256, "العناصر المحذوفة", "محضر الاجتماع", "نص الرسالة.", "تقرير.txt", "محمد علي"},
};

// UTF-8 in a code page, as a program on that system would have stored it.
pst::PropValue Ansi(const std::string& utf8, uint32_t codePage) {
    const std::string charset = "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    EXPECT_NE(cd, iconv_t(-1)) << charset;
    // The output buffer starts larger than needed, and iconv counts the free space down in `room`.
    // For "山田 太郎" in 932, 13 bytes of UTF-8 give a buffer of 34; 9 are written, 25 stay free, and
    // the resize below cuts the string to 9.
    std::string in = utf8, out(utf8.size() * 2 + 8, '\0');
    char* src = in.data();
    char* dst = out.data();
    size_t left = in.size(), room = out.size();
    EXPECT_NE(iconv(cd, &src, &left, &dst, &room), size_t(-1)) << utf8 << " in " << charset;
    iconv_close(cd);
    out.resize(out.size() - room);
    return pst::PropValue::string8(out);
}

void SetAnsi(pst::PropertyBag& bag, uint16_t id, const std::string& utf8, uint32_t codePage) {
    bag.set(pst::makeTag(id, pst::PT_STRING8), Ansi(utf8, codePage));
}

struct Expected {
    std::string subject, body, attachment, person;
};

// A mail whose strings are in `lang`'s code page; it says so only when `named`.
pst::Message Mail(const Language& lang, const std::string& subject, bool named, int n) {
    const uint32_t cp = lang.codePage;
    pst::Message m;
    SetAnsi(m.props, pst::tag::MessageClass, "IPM.Note", cp);
    SetAnsi(m.props, pst::tag::Subject, subject, cp);
    SetAnsi(m.props, pst::tag::Body, lang.body, cp);
    SetAnsi(m.props, pst::tag::SenderName, lang.person, cp);
    // Plain ASCII has the same bytes in all of these code pages; it goes through SetAnsi so that
    // the property is an 8-bit string like the others.
    SetAnsi(m.props, pst::tag::SenderEmailAddress, "sender@example.com", cp);
    SetAnsi(m.props, pst::tag::SenderAddrType, "SMTP", cp);
    // The remainders keep each part in range: the day stays within 1 to 28, which exists in every
    // month. n = 1 gives 2 February, 9:01; n = 12 gives 13 January, 9:12.
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(pstwrite::fileTime(2021, 1 + n % 12, 1 + n % 28, 9, n % 60)));
    // Without this property nothing in the message tells which code page its bytes are in.
    if (named) {
        m.props.set(pst::makeTag(pst::tag::MessageCodepage, pst::PT_LONG), pst::PropValue::i32(int32_t(cp)));
    }
    pst::PropertyBag to;
    SetAnsi(to, pst::tag::DisplayName, lang.person, cp);
    SetAnsi(to, pst::tag::EmailAddress, "person@example.com", cp);
    SetAnsi(to, pst::tag::AddrType, "SMTP", cp);
    to.set(pst::makeTag(pst::tag::RecipientType, pst::PT_LONG), pst::PropValue::i32(1));
    m.recipients.push_back(to);
    pst::Attachment a;
    a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(1));
    SetAnsi(a.props, pst::tag::AttachLongFilename, lang.attachment, cp);
    const std::string data = "data " + std::to_string(n);
    a.dataSize = data.size();
    // The lambda holds its own copy of the data, as the local string is gone once Mail returns,
    // and each call opens a new stream from the start.
    a.openData = [data]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        return pst::memoryStream(pst::Bytes(data.begin(), data.end()));
    };
    m.attachments.push_back(std::move(a));
    return m;
}

class CodePages : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process share the name, so the directory is emptied before each.
        dir_ = fs::temp_directory_path() / ("tarnwick-codepages-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the list command without starting a process. The fixed flags go first, so a test can
    // end its arguments with an option that lacks its value.
    std::pair<int, json> List(const std::vector<std::string>& args, std::string* err = nullptr) {
        std::vector<std::string> all{"--items", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        std::ostringstream so, se;
        cli::Console console{so, se, false};
        const int code = cli::ListCommand().Run(all, console);
        if (err) {
            *err = se.str();
        }
        // Parsing an empty string would throw, so a run that prints nothing, as after a usage
        // error, yields a null document.
        return {code, so.str().empty() ? json() : json::parse(so.str())};
    }

    // What Python's email package reads from every .eml below `out`.
    json Summaries(const fs::path& out) {
        const fs::path file = dir_ / "summary.json";
        const std::string cmd = "python3 '" + std::string(TARNWICK_SOURCE_DIR) +
                                "/tests/eml/eml_summary.py' '" + out.string() + "' > '" + file.string() + "'";
        // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream in(file);
        return json::parse(in);
    }

    fs::path dir_;
};

// The list's items and the .eml files of a conversion, by subject.
std::map<std::string, json> BySubject(const json& list) {
    std::map<std::string, json> items;
    for (const auto& folder : list["folders"]) {
        for (const auto& item : folder["item_list"]) {
            // A repeated subject replaces the earlier item, which the size checks of the first
            // test would then notice.
            items[item["subject"]] = item;
        }
    }
    return items;
}

std::set<std::string> FolderPaths(const json& list) {
    std::set<std::string> paths;
    for (const auto& folder : list["folders"]) {
        paths.insert(folder["path"]);
    }
    return paths;
}

TEST_F(CodePages, EveryLanguageReadsTheSameInListAndConvert) {
    std::vector<std::string> files;
    std::vector<Expected> expected;
    int n = 0;
    for (size_t i = 0; i < std::size(kLanguages); ++i) {
        const Language& lang = kLanguages[i];
        // Wraps round at the end: the store in 932 gets a 936 item, and the one in 1256 gets a 932
        // item.
        const Language& other = kLanguages[(i + 1) % std::size(kLanguages)];
        pstwrite::StoreBuilder b("Store " + std::to_string(lang.codePage),
                                 pstwrite::Options{.format = pst::Format::Ansi, .codePage = lang.codePage});
        // The builder is handed the folder name as UTF-8, unlike the strings in Mail, which are
        // already encoded.
        const uint32_t folder = b.addFolder(b.root(), lang.folder);
        for (int k = 1; k <= 3; ++k) {
            const std::string subject = lang.subject + " " + std::to_string(k);
            b.addMessage(folder, Mail(lang, subject, true, ++n));
            expected.push_back({subject, lang.body, lang.attachment, lang.person});
        }
        // An item of another language in this store: its own code page, not the store's.
        const std::string foreign = other.subject + " (" + std::to_string(lang.codePage) + ")";
        b.addMessage(folder, Mail(other, foreign, true, ++n));
        expected.push_back({foreign, other.body, other.attachment, other.person});
        // An item that names no code page: the store's, learnt from the others.
        const std::string bare = lang.subject + " ?";
        // Three items here name the store's own code page and one names another, so the right
        // answer for this item is also the one named most.
        b.addMessage(b.root(), Mail(lang, bare, false, ++n));
        expected.push_back({bare, lang.body, lang.attachment, lang.person});
        files.push_back((dir_ / ("store-" + std::to_string(lang.codePage) + ".pst")).string());
        ASSERT_TRUE(b.write(files.back()).has_value());
    }

    std::map<std::string, json> listed;
    for (size_t i = 0; i < files.size(); ++i) {
        auto [code, doc] = List({files[i]});
        ASSERT_EQ(code, 0);
        // Index i fits both arrays because the loop above wrote one file per language in table
        // order.
        EXPECT_TRUE(FolderPaths(doc).contains(kLanguages[i].folder)) << doc["folders"].dump();
        listed.merge(BySubject(doc));
    }
    auto [code, summary] = e2e::Convert(files, dir_ / "out", dir_ / "logs");
    ASSERT_EQ(code, 0) << summary.dump();
    const json emls = Summaries(dir_ / "out");
    std::map<std::string, json> written;
    for (const auto& [path, eml] : emls.items()) {
        written[eml["subject"]] = eml;
    }
    for (const Language& lang : kLanguages) {
        bool folderWritten = false;
        for (const auto& [path, eml] : emls.items()) {
            // The slashes on both sides demand a whole directory name, not a part of a longer one.
            folderWritten = folderWritten || path.find("/" + lang.folder + "/") != std::string::npos;
        }
        EXPECT_TRUE(folderWritten) << lang.folder;
    }
    for (const Expected& e : expected) {
        ASSERT_TRUE(listed.contains(e.subject)) << e.subject;
        // operator[] would insert a missing subject and upset the count below; the ASSERT before
        // it rules that out.
        const json& item = listed[e.subject];
        EXPECT_EQ(item["sender_name"], e.person) << e.subject;
        EXPECT_EQ(item["attachments"]["names"], json::array({e.attachment})) << e.subject;
        ASSERT_TRUE(written.contains(e.subject)) << e.subject;
        const json& eml = written[e.subject];
        EXPECT_EQ(eml["from"], json::array({e.person})) << e.subject;
        EXPECT_EQ(eml["to"], json::array({e.person})) << e.subject;
        EXPECT_EQ(eml["attachments"], json::array({e.attachment})) << e.subject;
        // Compares only the start, so a line end after the body does no harm. The length is in
        // UTF-8 bytes: 15 for the five characters of "这是正文。".
        EXPECT_EQ(eml["text"].get<std::string>().substr(0, e.body.size()), e.body) << e.subject;
    }
    // Eight stores with five messages make 40. As each expected subject was found, equal sizes
    // mean that nothing extra turned up.
    EXPECT_EQ(listed.size(), expected.size());
    EXPECT_EQ(written.size(), expected.size());
}

TEST_F(CodePages, TheUserNamesTheCodePageOfAStoreThatNamesNone) {
    const Language& lang = kLanguages[4]; // Cyrillic: also valid windows-1252, so a wrong guess shows
    pstwrite::StoreBuilder b("Почта", pstwrite::Options{.format = pst::Format::Ansi, .codePage = 1251});
    const uint32_t folder = b.addFolder(b.root(), lang.folder);
    // The only item names no code page, so the store has nothing to learn from.
    b.addMessage(folder, Mail(lang, lang.subject, false, 1));
    const std::string file = (dir_ / "cyrillic.pst").string();
    ASSERT_TRUE(b.write(file).has_value());

    auto [code, guessed] = List({file});
    ASSERT_EQ(code, 0);
    // Without the option the run still succeeds, but the folder name comes out as other text.
    EXPECT_FALSE(FolderPaths(guessed).contains(lang.folder));
    for (const std::string cp : {"1251", "cp1251", "windows-1251"}) {
        auto [rc, doc] = List({"--codepage", cp, file});
        ASSERT_EQ(rc, 0) << cp;
        EXPECT_EQ(doc["store"], "Почта") << cp;
        EXPECT_TRUE(FolderPaths(doc).contains(lang.folder)) << cp;
        EXPECT_TRUE(BySubject(doc).contains(lang.subject)) << cp;
    }

    // Here the option and its value are one argument; the loop above passes them as two.
    auto [rc, summary] = e2e::Convert({file}, dir_ / "out", dir_ / "logs", {"--codepage=windows-1251"});
    ASSERT_EQ(rc, 0) << summary.dump();
    const json emls = Summaries(dir_ / "out");
    ASSERT_EQ(emls.size(), 1u);
    const std::string path = emls.begin().key();
    const json& eml = emls.begin().value();
    // The store's own name is the directory above the folder, so it too must have been read in the
    // given code page.
    EXPECT_NE(path.find("/Почта/" + lang.folder + "/"), std::string::npos) << path;
    EXPECT_EQ(eml["subject"], lang.subject);
    EXPECT_EQ(eml["attachments"], json::array({lang.attachment}));
}

TEST_F(CodePages, AnUnknownCodePageIsAUsageError) {
    // An unknown name, a number that is refused too (1200 is UTF-16 on Windows), and an option
    // without its value. Only the first list spells out its type, from which the element type of
    // the whole range is deduced.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--codepage", "klingon", "x.pst"},
                                                 {"--codepage=1200", "x.pst"},
                                                 {"--codepage"}}) {
        std::string err;
        auto [code, doc] = List(args, &err);
        EXPECT_EQ(code, 2) << args[0];
        EXPECT_NE(err.find("--codepage"), std::string::npos) << err;
        // The bad options travel in the place of the file names, so convert meets the same
        // arguments as list.
        auto [rc, summary] = e2e::Convert(args, dir_ / "out", dir_ / "logs");
        EXPECT_EQ(rc, 2) << args[0];
    }
    std::string err;
    List({"--codepage", "klingon", "x.pst"}, &err);
    // Pins the full wording, which the loop above checks only for the option's name.
    EXPECT_EQ(err,
              "tarnwick list: --codepage: unknown code page \"klingon\" (give a number such as 932 or a name "
              "such as cp932 or windows-1251)\nTry 'tarnwick list --help'.\n");
}

} // namespace
