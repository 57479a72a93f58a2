// The pstgen program and the stores it writes: the demo mailbox as the README describes it, and
// a small benchmark store; both read back through the project's reader and pass the checker.
#include "pstwrite/samples.h"
#include "tests/pstwrite/checker.h"
#include "tests/pstwrite/support.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace pstwrite::testing {
namespace {

int run(const std::string& args) {
    return std::system((std::string(PSTGEN_PATH) + " " + args + " >/dev/null 2>&1").c_str());
}

std::map<std::string, pst::FolderInfo> folderPaths(pst::Store& s) {
    std::map<std::string, pst::FolderInfo> out;
    std::vector<std::pair<std::string, uint32_t>> pending{{"", s.rootFolder()->nid}};
    while (!pending.empty()) {
        auto [path, nid] = pending.back();
        pending.pop_back();
        auto subs = s.subfolders(nid);
        if (!subs) {
            ADD_FAILURE() << subs.error().describe();
            continue;
        }
        for (const auto& f : *subs) {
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
    EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"Inbox", 20},
                                                       {"Sent Items", 12},
                                                       {"Drafts", 3},
                                                       {"Archive", 2},
                                                       {"Archive\\2014", 10},
                                                       {"Contacts", 6},
                                                       {"Calendar", 5}}));
    EXPECT_EQ(total, 58u);
    EXPECT_EQ(folders["Contacts"].containerClass, "IPF.Contact");
    EXPECT_EQ(folders["Calendar"].containerClass, "IPF.Appointment");

    // The special items the walk-through relies on.
    bool greek = false, japanese = false, emoji = false, noSubject = false, noDate = false,
         inlineImage = false, embeddedMail = false, rtfOnly = false, headers = false;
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
        noDate |= !m->props.fileTime(pst::tag::ClientSubmitTime) &&
                  !m->props.fileTime(pst::tag::MessageDeliveryTime) &&
                  !m->props.fileTime(pst::tag::CreationTime) &&
                  !m->props.fileTime(pst::tag::LastModificationTime);
        headers |= m->props.string(pst::tag::TransportMessageHeaders).has_value();
        rtfOnly |= m->props.binary(pst::tag::RtfCompressed) && !m->props.find(pst::tag::Body);
        for (const auto& a : m->attachments) {
            embeddedMail |= bool(a.openEmbedded);
            if (a.props.string(pst::tag::AttachContentId)) {
                auto html = m->props.binary(pst::tag::Html);
                ASSERT_TRUE(html);
                std::string h(html->begin(), html->end());
                inlineImage |=
                    h.find("cid:" + *a.props.string(pst::tag::AttachContentId)) != std::string::npos;
                auto data = a.openData();
                ASSERT_TRUE(data.has_value());
                Bytes png = drain(**data);
                EXPECT_TRUE(png.size() > 8 && png[1] == 'P' && png[2] == 'N' && png[3] == 'G');
            }
        }
    }
    EXPECT_TRUE(greek && japanese && emoji && noSubject && noDate && inlineImage && embeddedMail && rtfOnly &&
                headers);
}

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

TEST(Pstgen, RefusesBadArguments) {
    ScratchDir dir;
    for (const std::string args :
         {"", "demo", "bench", "frobnicate x.pst", "bench x.pst --messages", "bench x.pst --messages ten",
          "bench x.pst --messages 0", "demo a.pst extra"})
        EXPECT_NE(run(args), 0) << args;
    EXPECT_NE(run("demo " + (dir / "missing" / "demo.pst").string()), 0);
}

} // namespace
} // namespace pstwrite::testing
