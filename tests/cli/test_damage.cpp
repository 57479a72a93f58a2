// Damaged stores from the project's writer, one defect each, converted by the product: every loss
// gets a log line, a count in the summary and exit status 1; damaged content is saved with what
// can be read and said to be damaged; items are salvaged as far as the damage allows.
#include "cli/list_command.h"
#include "end_to_end.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;
using pstwrite::Damage;

namespace {

constexpr size_t kFiller = 40;
constexpr size_t kItems = 4 + kFiller;
constexpr size_t kDataSize = 30000;

pst::Message Mail(const std::string& subject, size_t bodyChars = 40) {
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE), pst::PropValue::unicode("IPM.Note"));
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE), pst::PropValue::unicode(subject));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE),
                pst::PropValue::unicode(std::string(bodyChars, 'x')));
    m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                pst::PropValue::systime(pstwrite::fileTime(2021, 3, 4, 5, 6)));
    m.props.setNamed(pst::NamedProp{pst::PSETID_Common, 0x8503u}, pst::PropValue::boolean(false)); // reminder set
    return m;
}

// The store of the reader's damage tests: Inbox (a mail with a 30,000-byte attachment and an
// embedded message, a long body, a third), Inbox\Sub (one), Sent Items (40), an associated item.
fs::path WriteStore(const fs::path& dir, pst::Format format, Damage damage, const std::string& name) {
    pstwrite::Options opt;
    opt.format = format;
    opt.encryption = pst::Encryption::Permute;
    opt.damage = damage;
    pstwrite::StoreBuilder b("Damage Store", opt);
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    const uint32_t sub = b.addFolder(inbox, "Sub");
    const uint32_t sent = b.addFolder(b.root(), "Sent Items");
    pst::Message first = Mail("with attachments");
    pst::Attachment data;
    data.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(1));
    data.props.set(pst::makeTag(pst::tag::AttachLongFilename, pst::PT_UNICODE), pst::PropValue::unicode("data.bin"));
    data.dataSize = kDataSize;
    data.openData = []() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        pst::Bytes bytes(kDataSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = uint8_t(i * 13 + i / 256);
        }
        return pst::memoryStream(std::move(bytes));
    };
    first.attachments.push_back(data);
    pst::Attachment embedded;
    embedded.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(5));
    embedded.props.set(pst::makeTag(pst::tag::DisplayName, pst::PT_UNICODE), pst::PropValue::unicode("inner"));
    embedded.openEmbedded = []() -> pst::Result<pst::Message> { return Mail("inner"); };
    first.attachments.push_back(embedded);
    b.addMessage(inbox, first);
    b.addMessage(inbox, Mail("long body", 9000));
    b.addMessage(inbox, Mail("third"));
    b.addMessage(sub, Mail("in sub"));
    for (size_t i = 0; i < kFiller; ++i) {
        b.addMessage(sent, Mail("sent " + std::to_string(i)));
    }
    b.addAssociated(inbox, Mail("a view"));
    const fs::path path = dir / (name + ".pst");
    auto r = b.write(path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().describe());
    return path;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The run log as UTF-8 (its lines here are ASCII).
std::string ReadLog(const nlohmann::json& summary) {
    if (!summary["log"].is_string()) {
        return {};
    }
    const std::string bytes = ReadFile(summary["log"].get<std::string>());
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text += bytes[i + 1] == 0 ? bytes[i] : '?';
    }
    return text;
}

// Every loss the summary names for the first file: its error and its errors' messages.
std::string Losses(const nlohmann::json& summary) {
    const nlohmann::json& file = summary["files"][0];
    std::string all = file["error"].is_string() ? file["error"].get<std::string>() + "\n" : "";
    for (const auto& e : file["errors"]) {
        all += e["kind"].get<std::string>() + ": " + e["message"].get<std::string>() + "\n";
    }
    return all;
}

class DamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tarnwick-damage-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::pair<int, nlohmann::json> Convert(const fs::path& file, const std::string& run,
                                           const std::vector<std::string>& options = {}) {
        return e2e::Convert({file.string()}, dir_ / ("out-" + run), dir_ / ("logs-" + run), options);
    }

    fs::path dir_;
};

struct Case {
    const char* name;
    Damage damage;
    pst::Format format;
    int exitCode;
    size_t saved;            // items saved
    size_t damagedAtLeast;   // of them, saved damaged
    const char* lossSays;    // in the file's error or errors; nullptr: no loss may be named
    const char* logSays;     // a line of the log holds this; nullptr: nothing to look for
};

const Case kCases[] = {
    {"intact", Damage::None, pst::Format::Unicode, 0, kItems, 0, nullptr, nullptr},
    {"intact_ansi", Damage::None, pst::Format::Ansi, 0, kItems, 0, nullptr, nullptr},
    // Checksums that fail: the bytes are read all the same, and said to be suspect.
    {"bad_block_crc", Damage::BadBlockCrc, pst::Format::Unicode, 1, kItems, 1, nullptr,
     "(1).eml was saved damaged: block crc mismatch"},
    {"bad_block_crc_ansi", Damage::BadBlockCrc, pst::Format::Ansi, 1, kItems, 1, nullptr,
     "(1).eml was saved damaged: block crc mismatch"},
    {"bad_page_crc", Damage::BadPageCrc, pst::Format::Unicode, 1, kItems, 0, "b-tree page crc mismatch",
     "bad_page_crc.pst is damaged: b-tree page crc mismatch"},
    {"bad_header_crc", Damage::BadHeaderCrc, pst::Format::Unicode, 1, kItems, 0, "header crc",
     "bad_header_crc.pst is damaged: header crc"},
    // An attachment whose data tree states one byte more than its blocks hold keeps those blocks.
    {"bad_xblock_total", Damage::BadXBlockTotal, pst::Format::Unicode, 1, kItems, 1, nullptr,
     "(1).eml was saved damaged: "},
    {"bad_xblock_total_ansi", Damage::BadXBlockTotal, pst::Format::Ansi, 1, kItems, 1, nullptr,
     "(1).eml was saved damaged: "},
    // A contents table that cannot be read: its items are found through the node B-tree.
    {"bad_row_count", Damage::BadRowCount, pst::Format::Unicode, 1, kItems, 0, "found through the node b-tree",
     "bad_row_count.pst is damaged: contents table of folder"},
    {"bad_row_count_ansi", Damage::BadRowCount, pst::Format::Ansi, 1, kItems, 0, "found through the node b-tree",
     nullptr},
    {"truncated_tail", Damage::TruncatedTail, pst::Format::Unicode, 1, kItems, 0, "shorter than its header says",
     "truncated_tail.pst is damaged: file is shorter than its header says"},
    // The map of named properties damaged: the store's damage, and each item that has named
    // properties may have lost their names, so each is saved damaged.
    {"bad_name_map_crc", Damage::BadNameMapCrc, pst::Format::Unicode, 1, kItems, kItems, "block crc mismatch",
     "(1).eml was saved damaged: named properties read through a damaged name-to-id map"},
    {"bad_name_map_crc_ansi", Damage::BadNameMapCrc, pst::Format::Ansi, 1, kItems, kItems, "block crc mismatch",
     "(1).eml was saved damaged: named properties read through a damaged name-to-id map"},
    // The top folder's own properties unreadable: it needs none to have its folders converted.
    {"bad_top_folder", Damage::BadTopFolder, pst::Format::Unicode, 1, kItems, 0, "heap",
     "bad_top_folder.pst is damaged: "},
    // Cut where the node B-tree's root starts, or the block B-tree's root zeroed: the leaf pages and
    // blocks before the cut or beside the damage are found by scanning the file, so every item is
    // saved, and the run still says the store is damaged.
    {"truncated_at_nbt_root", Damage::TruncatedAtNbtRoot, pst::Format::Unicode, 1, kItems, 0,
     "found by scanning the file", "truncated_at_nbt_root.pst is damaged: node b-tree unreadable"},
    {"truncated_at_nbt_root_ansi", Damage::TruncatedAtNbtRoot, pst::Format::Ansi, 1, kItems, 0,
     "found by scanning the file", "truncated_at_nbt_root_ansi.pst is damaged: node b-tree unreadable"},
    {"bad_bbt_root", Damage::BadBbtRoot, pst::Format::Unicode, 1, kItems, 0, "found by scanning the file",
     "bad_bbt_root.pst is damaged: block b-tree unreadable"},
    // A checksum that fails on the page of block b-tree entries the name-to-id map is read through:
    // the map's block vouches for its own entry, so the map is sound and the page is the store's
    // damage. On the page of node b-tree entries that names the map, nothing vouches for the map's
    // blocks: each item with named properties is saved damaged.
    {"name_map_bbt_leaf_crc", Damage::NameMapBbtLeafCrc, pst::Format::Unicode, 1, kItems, 0,
     "b-tree page crc mismatch", "name_map_bbt_leaf_crc.pst is damaged: b-tree page crc mismatch"},
    {"name_map_nbt_leaf_crc", Damage::NameMapNbtLeafCrc, pst::Format::Unicode, 1, kItems, kItems,
     "b-tree page crc mismatch",
     "(1).eml was saved damaged: named properties read through a damaged name-to-id map"},
    // Cut in half, with every b-tree page: nothing can be found, and that is no empty store.
    {"truncated", Damage::Truncated, pst::Format::Unicode, 1, 0, 0, "no folder can be read",
     "truncated.pst File Processing failed: no folder can be read: "},
    {"truncated_ansi", Damage::Truncated, pst::Format::Ansi, 1, 0, 0, "no folder can be read",
     "truncated_ansi.pst File Processing failed: no folder can be read: "},
};

class DamageCaseTest : public DamageTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DamageCaseTest, LossesAreReportedAndWhatCanBeReadIsSaved) {
    const Case& c = GetParam();
    const fs::path store = WriteStore(dir_, c.format, c.damage, c.name);
    const auto [code, doc] = Convert(store, "run");
    ASSERT_TRUE(doc.is_object()) << c.name;
    const std::string log = ReadLog(doc);
    const std::string losses = Losses(doc);
    EXPECT_EQ(code, c.exitCode) << c.name << "\n" << losses << log;
    EXPECT_EQ(doc["exit_code"], c.exitCode);
    EXPECT_EQ(doc["totals"]["saved"], c.saved) << c.name << "\n" << losses;
    EXPECT_GE(doc["totals"]["damaged"].get<size_t>(), c.damagedAtLeast) << c.name << "\n" << log;
    if (c.damagedAtLeast == 0 && c.damage == Damage::None) {
        EXPECT_EQ(doc["totals"]["damaged"], 0);
    }
    if (c.lossSays != nullptr) {
        EXPECT_NE(losses.find(c.lossSays), std::string::npos) << c.name << "\n" << losses;
    } else {
        EXPECT_EQ(losses, "") << c.name;
    }
    if (c.logSays != nullptr) {
        EXPECT_NE(log.find(c.logSays), std::string::npos) << c.name << "\n" << log;
    }
    if (c.exitCode == 0) {
        EXPECT_EQ(log.find("damaged"), std::string::npos) << c.name << "\n" << log;
    }
    // Each file saved is counted once, damaged or not.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out-run")) {
        files += entry.path().extension() == ".eml" ? 1 : 0;
    }
    EXPECT_EQ(files, c.saved) << c.name;

    // Items prepared ahead by workers report the same as items read on the engine's thread.
    const auto [alone, single] = Convert(store, "alone", {"--threads", "0"});
    EXPECT_EQ(alone, code) << c.name;
    EXPECT_EQ(single["totals"], doc["totals"]) << c.name;
}

INSTANTIATE_TEST_SUITE_P(OneDefectEach, DamageCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The base64 text of the part whose disposition names `fileName`, decoded length.
size_t DecodedPartSize(const std::string& eml, const std::string& fileName) {
    const size_t named = eml.find("filename=\"" + fileName + "\"");
    if (named == std::string::npos) {
        return 0;
    }
    const size_t body = eml.find("\r\n\r\n", named);
    const size_t end = eml.find("\r\n--", body + 4);
    size_t chars = 0, pad = 0;
    for (size_t i = body + 4; i < end; ++i) {
        chars += (std::isalnum(static_cast<unsigned char>(eml[i])) || eml[i] == '+' || eml[i] == '/') ? 1 : 0;
        pad += eml[i] == '=' ? 1 : 0;
    }
    return (chars + pad) / 4 * 3 - pad;
}

TEST_F(DamageTest, AnAttachmentWhoseDataTreeIsInconsistentKeepsTheBytesItsBlocksHold) {
    const fs::path store = WriteStore(dir_, pst::Format::Unicode, Damage::BadXBlockTotal, "xblock");
    const auto [code, doc] = Convert(store, "run");
    EXPECT_EQ(code, 1);
    const std::string dir = doc["files"][0]["folders"][0]["directory"];
    fs::path first;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().ends_with("(1).eml")) {
            first = entry.path();
        }
    }
    ASSERT_FALSE(first.empty()) << dir;
    const std::string eml = ReadFile(first);
    EXPECT_EQ(DecodedPartSize(eml, "data.bin"), kDataSize) << eml.substr(0, 3000);
    EXPECT_EQ(doc["files"][0]["folders"][0]["damaged"], 1);
}

// What a run says: its exit code, its JSON summary, its console summary and its log, with the
// run's own folders, the log's name and the start time taken out.
struct Said {
    int code = 0;
    std::string json, console, log;
    bool operator==(const Said&) const = default;
};

Said RunSays(const fs::path& file, const fs::path& dir, const std::vector<std::string>& options) {
    Said said;
    for (const bool json : {true, false}) {
        const fs::path out = dir / "out", logs = dir / "logs";
        fs::remove_all(out);
        fs::remove_all(logs);
        std::vector<std::string> args{"-o", out.string(), "--log", logs.string()};
        if (json) {
            args.push_back("--json");
        }
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(file.string());
        std::ostringstream so, se;
        cli::Console console{so, se, false};
        std::atomic<int> running{0};
        const int code = cli::ConvertCommand(running).Run(args, console);
        std::string log;
        for (const auto& e : fs::directory_iterator(logs)) {
            const std::string bytes = ReadFile(e.path());
            for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
                log += bytes[i + 1] == 0 ? bytes[i] : '?';
            }
        }
        std::string text = so.str();
        for (std::string* t : {&text, &log}) {
            *t = std::regex_replace(*t, std::regex("log_[0-9-]+\\.txt"), "LOG");
            *t =
                std::regex_replace(*t, std::regex("[A-Za-z]+day, [A-Za-z]+ [0-9]+, [0-9]+, [0-9-]+"), "TIME");
        }
        (json ? said.json : said.console) = text;
        if (json) {
            said.code = code;
            said.log = log;
        } else {
            EXPECT_EQ(log, said.log) << file << ": the logs with and without --json differ";
        }
    }
    return said;
}

// The same exit code, JSON, console summary and log at 0, 1 and 2 threads beside the main one,
// each run three times (the workers' share of the items differs from run to run).
void ExpectTheSameOnAnyNumberOfThreads(const fs::path& file, const fs::path& dir, const std::string& label) {
    const Said alone = RunSays(file, dir, {"--threads", "0"});
    EXPECT_EQ(alone.code, 1) << label;
    for (const char* threads : {"0", "1", "2"}) {
        for (int run = 0; run < 3; ++run) {
            const Said said = RunSays(file, dir, {"--threads", threads});
            EXPECT_EQ(said.code, alone.code) << label << " --threads " << threads;
            EXPECT_EQ(said.json, alone.json) << label << " --threads " << threads;
            EXPECT_EQ(said.console, alone.console) << label << " --threads " << threads;
            EXPECT_EQ(said.log, alone.log) << label << " --threads " << threads;
        }
    }
}

TEST_F(DamageTest, ADamagedFileGivesTheSameLogAndSummaryOnAnyNumberOfThreads) {
    // Damage on the way to the name-to-id map, which every reader of the file needs and a worker's
    // fresh reader meets at another moment than the main one.
    for (const Damage damage : {Damage::NameMapBbtLeafCrc, Damage::NameMapNbtLeafCrc, Damage::BadNameMapCrc,
                                Damage::BadPageCrc, Damage::BadBlockCrc}) {
        const std::string name = "threads" + std::to_string(int(damage));
        const fs::path store = WriteStore(dir_, pst::Format::Unicode, damage, name);
        ExpectTheSameOnAnyNumberOfThreads(store, dir_ / (name + "-runs"), name);
    }
}

// The corpus OST with one bit flipped in a block b-tree leaf page (the entry of a block no item
// but one reads): the page's checksum fails, and the name-to-id map read through it is sound.
TEST_F(DamageTest, TheCorpusOstWithAFlippedBitGivesTheSameLogAndSummaryOnAnyNumberOfThreads) {
    const fs::path source =
        fs::path(TARNWICK_CORPUS_DIR) / "pst" / "pst-extractor-pstextractortest-at-outlook.com.ost";
    if (!fs::is_regular_file(source)) {
        GTEST_SKIP() << "no corpus OST at " << source;
    }
    std::string bytes = ReadFile(source);
    constexpr size_t kFlipped = 0x1ca5a8;
    ASSERT_GT(bytes.size(), kFlipped);
    bytes[kFlipped] = char(bytes[kFlipped] ^ 0x01);
    const fs::path store = dir_ / "flipped.ost";
    std::ofstream(store, std::ios::binary) << bytes;
    const auto [code, doc] = Convert(store, "once", {"--threads", "0"});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(doc["totals"]["saved"], 183);
    EXPECT_EQ(doc["totals"]["damaged"], 1) << ReadLog(doc);
    EXPECT_NE(Losses(doc).find("b-tree page crc mismatch"), std::string::npos) << Losses(doc);
    ExpectTheSameOnAnyNumberOfThreads(store, dir_ / "runs", "flipped.ost");
}

TEST_F(DamageTest, ListNamesTheDamageItReadsPastAndExitsWithOne) {
    struct {
        Damage damage;
        int exitCode;
        const char* says;
    } const cases[] = {{Damage::None, 0, nullptr},
                       {Damage::BadBlockCrc, 1, ": damaged: block crc mismatch"},
                       {Damage::TruncatedTail, 1, ": damaged: file is shorter than its header says"}};
    for (const auto& c : cases) {
        const fs::path store = WriteStore(dir_, pst::Format::Unicode, c.damage, "list" + std::to_string(int(c.damage)));
        const std::vector<std::string> args{store.string(), "--items"};
        std::ostringstream so, se;
        cli::Console console{so, se, false};
        EXPECT_EQ(cli::ListCommand().Run(args, console), c.exitCode) << se.str();
        if (c.says != nullptr) {
            EXPECT_NE(se.str().find(store.string() + c.says), std::string::npos) << se.str();
        } else {
            EXPECT_EQ(se.str(), "");
        }
    }
}

TEST_F(DamageTest, ItemsNoFolderListsAreRecoveredOnlyWhenAskedFor) {
    const fs::path store = WriteStore(dir_, pst::Format::Unicode, Damage::UnlistedMessage, "unlisted");
    const auto [plainCode, plain] = Convert(store, "plain");
    EXPECT_EQ(plainCode, 0);
    EXPECT_EQ(plain["totals"]["saved"], kItems - 1);

    const auto [code, doc] = Convert(store, "recover", {"--recover"});
    EXPECT_EQ(code, 0) << Losses(doc);
    EXPECT_EQ(doc["totals"]["saved"], kItems);
    const auto perFolder = e2e::FilesPerFolder(doc["files"][0]);
    ASSERT_TRUE(perFolder.contains("Recovered items")) << doc.dump(1);
    EXPECT_EQ(perFolder.at("Recovered items"), 1u);
    // Nothing else moves: the listed items stay where their folders are.
    const auto plainPerFolder = e2e::FilesPerFolder(plain["files"][0]);
    for (const auto& [folder, n] : plainPerFolder) {
        EXPECT_EQ(perFolder.at(folder), n) << folder;
    }
}

TEST_F(DamageTest, ADamagedContentsTableCostsNoItemAndRecoveryFindsNoneTwice) {
    const fs::path store = WriteStore(dir_, pst::Format::Unicode, Damage::BadRowCount, "rows");
    const auto [code, doc] = Convert(store, "recover", {"--recover"});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(doc["totals"]["saved"], kItems);
    EXPECT_FALSE(e2e::FilesPerFolder(doc["files"][0]).contains("Recovered items"));
}

} // namespace
