// The pstgen program and the stores it writes: the demo mailbox as the README describes it, and
// a small benchmark store; both read back through the project's reader and pass the checker.
#include "pstwrite/samples.h"
#include "tests/pstwrite/checker.h"
#include "pst/rtf/lzfu.h"
#include "tests/pstwrite/support.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace pstwrite::testing {
namespace {

// The argument string goes to the shell as it is, so spaces split it into separate arguments and a
// path must not need quoting. Output is thrown away, and the result is what std::system returns,
// not a plain exit code, which is why the tests only compare it with 0.
int run(const std::string& args) {
    return std::system((std::string(PSTGEN_PATH) + " " + args + " >/dev/null 2>&1").c_str());
}

// Walks the tree with an explicit stack and keys each folder by its path below the root. The root
// itself gets no entry, and siblings with the same name would share one key, the later overwriting
// the earlier.
std::map<std::string, pst::FolderInfo> folderPaths(pst::Store& s) {
    std::map<std::string, pst::FolderInfo> out;
    std::vector<std::pair<std::string, uint32_t>> pending{{"", s.rootFolder()->nid}};
    while (!pending.empty()) {
        // Copies the pair out, because pop_back destroys the element before its path and nid are
        // used.
        auto [path, nid] = pending.back();
        pending.pop_back();
        auto subs = s.subfolders(nid);
        // A folder that cannot be listed fails the test, but the walk goes on so that the other
        // folders are still collected.
        if (!subs) {
            ADD_FAILURE() << subs.error().describe();
            continue;
        }
        for (const auto& f : *subs) {
            // Top-level folders get no leading separator: "Archive" is keyed as such, and its
            // child "2014" becomes "Archive\2014".
            std::string p = path.empty() ? f.name : path + "\\" + f.name;
            out[p] = f;
            pending.emplace_back(p, f.nid);
        }
    }
    return out;
}

TEST(Pstgen, DemoStoreHoldsTheDescribedMailbox) {
    ScratchDir dir;
    ASSERT_EQ(run("demo " + (dir / "demo.pst").string()), 0);
    const Bytes bytes = readFile(dir / "demo.pst");
    EXPECT_TRUE(FileChecker(bytes).run().problems.empty());
    // The second copy is written by calling the library inside the test process, while the first
    // came from the program. Equal bytes therefore also show that nothing specific to one run,
    // such as the clock, gets into the file.
    ASSERT_TRUE(writeDemoStore(dir / "again.pst").has_value());
    EXPECT_TRUE(bytes == readFile(dir / "again.pst")) << "the demo store is not deterministic";

    auto s = pst::Store::open(dir / "demo.pst");
    ASSERT_TRUE(s.has_value());
    auto folders = folderPaths(**s);
    std::map<std::string, uint32_t> counts;
    size_t total = 0;
    for (const auto& [p, f] : folders) {
        counts[p] = f.contentCount;
        total += f.contentCount;
    }
    // Comparing whole maps also catches a folder that is missing or one too many, not only a wrong
    // count.
    EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"Inbox", 20},
                                                       {"Sent Items", 12},
                                                       {"Drafts", 3},
                                                       {"Archive", 2},
                                                       {"Archive\\2014", 10},
                                                       {"Contacts", 6},
                                                       {"Calendar", 5}}));
    // 20 + 12 + 3 + 2 + 10 + 6 + 5 = 58. A folder's count covers its own items only: the 10 in
    // Archive\2014 are not part of Archive's 2.
    EXPECT_EQ(total, 58u);
    // The index operator inserts an empty entry for a missing folder, so its absence shows up here
    // as a wrong class and not as a crash.
    EXPECT_EQ(folders["Contacts"].containerClass, "IPF.Contact");
    EXPECT_EQ(folders["Calendar"].containerClass, "IPF.Appointment");

    // The special items the walk-through relies on.
    bool greek = false, japanese = false, emoji = false, noSubject = false, noDate = false,
         inlineImage = false, embeddedMail = false, rtfOnly = false, headers = false;
    // Only the Inbox is searched, so each of the special items has to be there. The flags gather
    // over the loop, and different messages may set them.
    auto inbox = (*s)->contents(folders["Inbox"].nid);
    ASSERT_TRUE(inbox.has_value());
    for (uint32_t nid : *inbox) {
        auto m = (*s)->message(nid);
        ASSERT_TRUE(m.has_value());
        auto subject = m->props.string(pst::tag::Subject);
        greek |= subject && subject->find("Καλημέρα") != std::string::npos;
        japanese |= subject && subject->find("会議") != std::string::npos;
        emoji |= subject && subject->find("🎉") != std::string::npos;
        noSubject |= !subject.has_value();
        // The four dates must be missing from one and the same message. A message that lacks only
        // the submit time does not count.
        noDate |= !m->props.fileTime(pst::tag::ClientSubmitTime) &&
                  !m->props.fileTime(pst::tag::MessageDeliveryTime) &&
                  !m->props.fileTime(pst::tag::CreationTime) &&
                  !m->props.fileTime(pst::tag::LastModificationTime);
        headers |= m->props.string(pst::tag::TransportMessageHeaders).has_value();
        rtfOnly |= m->props.binary(pst::tag::RtfCompressed) && !m->props.find(pst::tag::Body);
        for (const auto& a : m->attachments) {
            // Checks only that the attachment offers a way to open an embedded message; the
            // message is not opened here.
            embeddedMail |= bool(a.openEmbedded);
            // An attachment with a content id must belong to a message with an HTML body. The flag
            // is set only if that HTML refers to the id through a cid: link.
            if (a.props.string(pst::tag::AttachContentId)) {
                auto html = m->props.binary(pst::tag::Html);
                ASSERT_TRUE(html);
                std::string h(html->begin(), html->end());
                inlineImage |=
                    h.find("cid:" + *a.props.string(pst::tag::AttachContentId)) != std::string::npos;
                auto data = a.openData();
                ASSERT_TRUE(data.has_value());
                Bytes png = drain(**data);
                // Bytes 1 to 3 of the PNG signature are the letters PNG. The size must exceed 8,
                // the signature's length, so that something follows it.
                EXPECT_TRUE(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G');
            }
        }
    }
    EXPECT_TRUE(greek && japanese && emoji && noSubject && noDate && inlineImage && embeddedMail && rtfOnly &&
                headers);
}

// The number asked for on the command line must be the number of messages found, summed over the
// folders below the root.
TEST(Pstgen, BenchStoreOfAGivenSize) {
    ScratchDir dir;
    ASSERT_EQ(run("bench " + (dir / "bench.pst").string() + " --messages 120"), 0);
    auto s = pst::Store::open(dir / "bench.pst");
    ASSERT_TRUE(s.has_value());
    auto folders = folderPaths(**s);
    EXPECT_GE(folders.size(), 30u);
    size_t total = 0;
    for (const auto& [p, f] : folders)
        total += f.contentCount;
    EXPECT_EQ(total, 120u);
    EXPECT_TRUE(FileChecker(readFile(dir / "bench.pst")).run().problems.empty());
}

// The realistic profile holds what makes real stores slow, in the requested form: RTF-only
// bodies (encapsulated HTML among them), long recipient lists, the named properties Outlook
// sets, and the store's own format and encryption.
TEST(Pstgen, RealisticBenchStoreHoldsTheMixOfRealMail) {
    // One way to call the program and the form the store must then have. The arguments are glued
    // to the end of the command, hence their leading space.
    struct Case {
        const char* args;
        pst::Format format;
        pst::Encryption encryption;
    };
    // The first case passes no options and so pins the defaults, Unicode and Permute. Each of the
    // other two changes one option and expects the other to keep its default.
    for (const Case& c : {Case{"", pst::Format::Unicode, pst::Encryption::Permute},
                          Case{" --format ansi", pst::Format::Ansi, pst::Encryption::Permute},
                          Case{" --encryption cyclic", pst::Format::Unicode, pst::Encryption::Cyclic}}) {
        SCOPED_TRACE(c.args);
        ScratchDir dir;
        ASSERT_EQ(run("bench " + (dir / "r.pst").string() + " --messages 300 --profile realistic" + c.args), 0);
        EXPECT_TRUE(FileChecker(readFile(dir / "r.pst")).run().problems.empty());
        auto s = pst::Store::open(dir / "r.pst");
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ((*s)->format(), c.format);
        EXPECT_EQ((*s)->encryption(), c.encryption);
        size_t messages = 0, rtfOnly = 0, encapsulated = 0, plainAndHtml = 0, maxRecipients = 0, named = 0;
        // The root's own contents are not visited, so reaching 300 messages below also shows that
        // they all lie in folders under it.
        for (const auto& [p, f] : folderPaths(**s)) {
            auto nids = (*s)->contents(f.nid);
            ASSERT_TRUE(nids.has_value());
            for (uint32_t nid : *nids) {
                auto m = (*s)->message(nid);
                ASSERT_TRUE(m.has_value());
                ++messages;
                maxRecipients = std::max(maxRecipients, m->recipients.size());
                // Adds 1 if the message has the named property, looked up by property set and
                // numeric id. The total must reach 300, so no message may lack it.
                named += m->props.findNamed({pst::PSETID_Common, 0x8552u}) != nullptr;
                plainAndHtml += m->props.find(pst::tag::Body) && m->props.find(pst::tag::Html);
                const pst::PropValue* subject = m->props.find(pst::tag::Subject);
                ASSERT_TRUE(subject);
                // The string type follows the store's format: 8-bit strings in an ANSI store,
                // UTF-16 in a Unicode one.
                EXPECT_EQ(subject->type, c.format == pst::Format::Ansi ? pst::PT_STRING8 : pst::PT_UNICODE);
                auto rtf = m->props.binary(pst::tag::RtfCompressed);
                // Messages without compressed RTF end here, so whatever applies to every message
                // has to be counted above this point.
                if (!rtf)
                    continue;
                // Stricter than the demo test's check: neither a plain text nor an HTML body may
                // be present.
                rtfOnly += !m->props.find(pst::tag::Body) && !m->props.find(pst::tag::Html);
                auto text = rtf::decompress(*rtf);
                ASSERT_TRUE(text.has_value());
                EXPECT_TRUE(text->warnings.empty());
                // RTF that wraps HTML announces it in its header, so only the first 60 bytes are
                // searched and body text cannot match. The minimum keeps the range inside a
                // shorter text.
                const std::string head(text->rtf.begin(), text->rtf.begin() + std::min<size_t>(60, text->rtf.size()));
                encapsulated += head.find("\\fromhtml1") != std::string::npos;
            }
        }
        EXPECT_EQ(messages, 300u);
        EXPECT_EQ(named, 300u);
        // The mix is checked with lower bounds, which leaves room to tune the profile. Only the
        // message count and the named property are exact.
        EXPECT_GT(rtfOnly, 20u);
        EXPECT_GT(encapsulated, 30u);
        EXPECT_GT(plainAndHtml, 10u);
        EXPECT_GE(maxRecipients, 50u);
    }
}

// Independent readers open both profiles' stores: the name-to-id map, the encryption and the
// ANSI form as they expect them. Skipped where the readers are not installed.
TEST(Pstgen, PeerReadersOpenTheBenchStores) {
    const bool readpst = std::system("command -v readpst >/dev/null 2>&1") == 0;
    const bool pffexport = std::system("command -v pffexport >/dev/null 2>&1") == 0;
    // Skips only if both tools are missing. With one installed, its half of the test still runs.
    if (!readpst && !pffexport)
        GTEST_SKIP() << "neither readpst nor pffexport is installed";
    // Each entry is pasted after --profile, so it carries the profile's name and the format option
    // in one string.
    for (const std::string profile : {"basic --format unicode", "realistic --format unicode", "realistic --format ansi"}) {
        SCOPED_TRACE(profile);
        ScratchDir dir;
        const std::string store = (dir / "b.pst").string();
        ASSERT_EQ(run("bench " + store + " --messages 40 --profile " + profile), 0);
        auto emlFiles = [&](const std::filesystem::path& top) {
            size_t n = 0;
            for (const auto& e : std::filesystem::recursive_directory_iterator(top))
                n += e.is_regular_file() && e.path().extension() == ".eml";
            return n;
        };
        if (readpst) {
            std::filesystem::create_directory(dir / "readpst");
            // The output directory has to exist before readpst runs. The -e switch makes it write
            // each mail to an .eml file of its own, which is what emlFiles counts.
            EXPECT_EQ(std::system(("readpst -q -D -e -j 0 -o " + (dir / "readpst").string() + " " + store +
                                   " >/dev/null 2>&1")
                                      .c_str()),
                      0);
            EXPECT_EQ(emlFiles(dir / "readpst"), 40u);
        }
        if (pffexport) {
            const std::string target = (dir / "pff").string();
            EXPECT_EQ(std::system(("pffexport -q -t " + target + " " + store + " >/dev/null 2>&1").c_str()), 0);
            size_t messages = 0;
            // pffexport adds .export to the target name and gives each message its own directory,
            // so directories are counted here, not files.
            for (const auto& e : std::filesystem::recursive_directory_iterator(target + ".export"))
                messages += e.is_directory() && e.path().filename().string().starts_with("Message");
            EXPECT_EQ(messages, 40u);
        }
    }
}

TEST(Pstgen, RefusesBadArguments) {
    ScratchDir dir;
    // Covers a missing command, path or option value, an unknown command, a count that is zero or
    // no number, a surplus argument, and unknown names for profile, format and encryption.
    for (const std::string args :
         {"", "demo", "bench", "frobnicate x.pst", "bench x.pst --messages", "bench x.pst --messages ten",
          "bench x.pst --messages 0", "demo a.pst extra", "bench x.pst --profile",
          "bench x.pst --profile fancy", "bench x.pst --format utf8", "bench x.pst --encryption rot13"})
        EXPECT_NE(run(args), 0) << args;
    // The command itself is well formed, but the parent directory does not exist, so a failed
    // write must reach the exit status too.
    EXPECT_NE(run("demo " + (dir / "missing" / "demo.pst").string()), 0);
}

} // namespace
} // namespace pstwrite::testing
