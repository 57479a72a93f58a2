// Damaged fixtures, one defect each: the independent checker sees the defect, and the project's
// reader reports it (an error or a warning) without crashing, hanging or losing what is intact.
#include "tests/pstwrite/checker.h"
#include "tests/pstwrite/support.h"

#include <gtest/gtest.h>

namespace pstwrite::testing {
namespace {

// What a pass over one store met. A store that fails to open counts as one error with opened
// false, so errors alone shows a refusal.
struct Walk {
    bool opened = false;
    size_t errors = 0, warnings = 0, messages = 0;
};

// Reads everything reachable, counting what the reader reports on the way.
Walk walkStore(const std::filesystem::path& file) {
    Walk w;
    // The callback holds its own share of the counter, so it stays valid for as long as the store
    // keeps the callback. The count is copied to w at each exit after the store has opened.
    auto warnings = std::make_shared<size_t>(0);
    auto s = pst::Store::open(file, [warnings](const pst::Error&) { ++*warnings; });
    if (!s) {
        ++w.errors;
        return w;
    }
    w.opened = true;
    auto root = (*s)->rootFolder();
    if (!root) {
        ++w.errors;
        w.warnings = *warnings;
        return w;
    }
    std::vector<uint32_t> pending{root->nid};
    while (!pending.empty()) {
        uint32_t nid = pending.back();
        pending.pop_back();
        // A folder whose subfolders cannot be listed still has its contents read; each of the two
        // lookups counts its own failure.
        if (auto subs = (*s)->subfolders(nid))
            for (const auto& f : *subs)
                pending.push_back(f.nid);
        else
            ++w.errors;
        auto items = (*s)->contents(nid);
        if (!items) {
            ++w.errors;
            continue;
        }
        for (uint32_t m : *items) {
            auto msg = (*s)->message(m);
            if (!msg) {
                ++w.errors;
                continue;
            }
            // Counted once message() succeeds; a bad attachment then adds an error without taking
            // the message back. Embedded messages are not opened here.
            ++w.messages;
            for (const auto& a : msg->attachments) {
                if (!a.openData)
                    continue;
                auto st = a.openData();
                if (!st) {
                    ++w.errors;
                    continue;
                }
                Bytes buf(65536);
                // The bytes are thrown away: reading to the end is what brings out damage in the
                // blocks behind the attachment.
                for (;;) {
                    auto n = (*st)->read(buf);
                    if (!n) {
                        ++w.errors;
                        break;
                    }
                    if (*n == 0)
                        break;
                }
            }
        }
    }
    w.warnings = *warnings;
    return w;
}

// Builds a store of 12 messages: 0 to 5 in Inbox, 6 to 11 each in a folder of its own under the
// root. The tests compare against that 12.
std::filesystem::path writeFixture(const ScratchDir& dir, Damage damage, pst::Format format) {
    StoreBuilder b("Damaged", Options{format, pst::Encryption::Permute, damage});
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    for (int i = 0; i < 12; ++i) {
        Message m = richMessage(i);
        // 40000 bytes cannot fit one block, which FileChecker limits to 8192 with its trailer, so
        // the fixture has data spread over several.
        if (i == 0)
            m.attachments.push_back(byValue("big.bin", pattern(40000, 1)));
        b.addMessage(i < 6 ? inbox : b.addFolder(b.root(), "Folder " + std::to_string(i)), m);
    }
    // The name holds the damage but not the format, so the two passes of UndamagedFixtureIsClean
    // use one path; each must finish reading before the next writes.
    auto path = dir / ("fixture-" + std::to_string(int(damage)) + ".pst");
    auto r = b.write(path);
    // ASSERT_* needs a function returning void, so a failed write is recorded here and the path is
    // returned all the same.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().describe());
    return path;
}

// gtest takes these as test names, which must be unique and made of letters, digits and
// underscores: NbtCycle in Ansi gives NbtCycle_Ansi.
std::string fixtureName(const ::testing::TestParamInfo<std::tuple<Damage, pst::Format>>& p) {
    // A switch, not a table indexed by the value: -Wswitch names a kind added without a name here.
    const char* name = "";
    switch (std::get<0>(p.param)) {
    case Damage::None:
        name = "None";
        break;
    case Damage::NbtWrongLevel:
        name = "NbtWrongLevel";
        break;
    case Damage::BbtWrongLevel:
        name = "BbtWrongLevel";
        break;
    case Damage::NbtCycle:
        name = "NbtCycle";
        break;
    case Damage::BbtCycle:
        name = "BbtCycle";
        break;
    case Damage::BadPageCount:
        name = "BadPageCount";
        break;
    case Damage::BlockPastEof:
        name = "BlockPastEof";
        break;
    case Damage::Truncated:
        name = "Truncated";
        break;
    case Damage::TruncatedTail:
        name = "TruncatedTail";
        break;
    case Damage::BadRowCount:
        name = "BadRowCount";
        break;
    case Damage::BadXBlockTotal:
        name = "BadXBlockTotal";
        break;
    case Damage::BadHeapSignature:
        name = "BadHeapSignature";
        break;
    case Damage::BadBlockCrc:
        name = "BadBlockCrc";
        break;
    case Damage::BadPageCrc:
        name = "BadPageCrc";
        break;
    case Damage::BadHeaderCrc:
        name = "BadHeaderCrc";
        break;
    case Damage::BadPageType:
        name = "BadPageType";
        break;
    case Damage::UnlistedMessage:
        name = "UnlistedMessage";
        break;
    case Damage::BadTopFolder:
        name = "BadTopFolder";
        break;
    case Damage::BadNameMapCrc:
        name = "BadNameMapCrc";
        break;
    case Damage::TruncatedAtNbtRoot:
        name = "TruncatedAtNbtRoot";
        break;
    case Damage::BadBbtRoot:
        name = "BadBbtRoot";
        break;
    case Damage::NameMapBbtLeafCrc:
        name = "NameMapBbtLeafCrc";
        break;
    case Damage::NameMapNbtLeafCrc:
        name = "NameMapNbtLeafCrc";
        break;
    }
    return std::string(name) +
           (std::get<1>(p.param) == pst::Format::Ansi ? "_Ansi" : "_Unicode");
}

class Damaged : public ::testing::TestWithParam<std::tuple<Damage, pst::Format>> {};

TEST_P(Damaged, CheckerSeesItAndReaderReportsIt) {
    ScratchDir dir;
    auto [damage, format] = GetParam();
    auto path = writeFixture(dir, damage, format);
    // The checker looks at the node database only; heap and table defects are the reader's to see.
    const bool ltpLevel = damage == Damage::BadRowCount || damage == Damage::BadXBlockTotal ||
                          damage == Damage::BadHeapSignature;
    CheckResult check = FileChecker(readFile(path)).run();
    // Works both ways: a defect in ltpLevel must leave the checker nothing to report, and the
    // others must be seen. A new heap or table kind has to join ltpLevel or this fails.
    EXPECT_EQ(check.problems.empty(), ltpLevel);

    Walk w = walkStore(path);
    if (damage == Damage::TruncatedTail) {
        // Only free space is gone: everything still reads.
        EXPECT_TRUE(w.opened);
        // Warnings are not tested here: the reader may mention the missing tail.
        EXPECT_EQ(w.errors, 0u);
        EXPECT_EQ(w.messages, 12u);
    } else {
        // Either kind of report will do, including a refusal to open.
        EXPECT_GT(w.errors + w.warnings, 0u) << "the reader said nothing";
    }
}

// The control for the damaged cases: without it, a reader that warned about every store would
// satisfy them. As a plain TEST it shares only its name with the class Damaged.
TEST(Damaged, UndamagedFixtureIsClean) {
    ScratchDir dir;
    for (pst::Format format : {pst::Format::Unicode, pst::Format::Ansi}) {
        auto path = writeFixture(dir, Damage::None, format);
        EXPECT_TRUE(FileChecker(readFile(path)).run().problems.empty());
        Walk w = walkStore(path);
        EXPECT_EQ(w.errors + w.warnings, 0u);
        EXPECT_EQ(w.messages, 12u);
    }
}

// 18 kinds times 2 formats make 36 tests. A kind runs only when listed here; a case in fixtureName
// alone runs nothing.
INSTANTIATE_TEST_SUITE_P(
    EachDefect, Damaged,
    ::testing::Combine(::testing::Values(Damage::NbtWrongLevel, Damage::BbtWrongLevel, Damage::NbtCycle,
                                         Damage::BbtCycle, Damage::BadPageCount, Damage::BlockPastEof,
                                         Damage::Truncated, Damage::TruncatedTail, Damage::BadRowCount,
                                         Damage::BadXBlockTotal, Damage::BadHeapSignature,
                                         Damage::BadBlockCrc, Damage::BadPageCrc, Damage::BadHeaderCrc,
                                         Damage::TruncatedAtNbtRoot, Damage::BadBbtRoot,
                                         Damage::NameMapBbtLeafCrc, Damage::NameMapNbtLeafCrc),
                       ::testing::Values(pst::Format::Unicode, pst::Format::Ansi)),
    fixtureName);

} // namespace
} // namespace pstwrite::testing
