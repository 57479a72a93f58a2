// The file's bookkeeping, checked without the project's reader: CRCs, signatures, B-tree shape,
// allocation maps and density list, for every format and encryption; and the primitives those
// rest on against the format's published values.
#include "pstwrite/ndb.h"
#include "tests/pstwrite/checker.h"
#include "tests/pstwrite/support.h"

#include <gtest/gtest.h>

namespace pstwrite::testing {
namespace {

TEST(Primitives, CrcAndEncodingsMatchThePublishedValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(pstCrc(std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0x2DFD2D88u);
    Bytes b = {0x00, 0xFF};
    encodeBlock(pst::Encryption::Permute, 0, b);
    EXPECT_EQ(b, (Bytes{0x41, 0x3D}));
    // Cyclic is its own inverse for a given key, and the key matters.
    Bytes plain = pattern(1000, 5), x = plain, y = plain;
    encodeBlock(pst::Encryption::Cyclic, 0x1234, x);
    encodeBlock(pst::Encryption::Cyclic, 0x1238, y);
    EXPECT_NE(x, plain);
    EXPECT_NE(x, y);
    encodeBlock(pst::Encryption::Cyclic, 0x1234, x);
    EXPECT_EQ(x, plain);
}

class Bookkeeping : public ::testing::TestWithParam<std::tuple<pst::Format, pst::Encryption>> {};

TEST_P(Bookkeeping, MapsTreesAndTrailersAreExact) {
    ScratchDir dir;
    auto [format, encryption] = GetParam();
    StoreBuilder b("Checked", Options{format, encryption});
    const uint32_t inbox = b.addFolder(b.root(), "Inbox");
    for (int i = 0; i < 30; ++i) {
        Message m = richMessage(i, format == pst::Format::Unicode);
        if (i % 3 == 0) // about 2.5 MB in all: ten AMap intervals and a second PMap
            m.attachments.push_back(byValue("a.bin", pattern(250000, uint32_t(i))));
        b.addMessage(i % 2 ? inbox : b.addFolder(inbox, "sub " + std::to_string(i)), m);
    }
    ASSERT_TRUE(b.write(dir / "s.pst").has_value());
    const Bytes f = readFile(dir / "s.pst");
    EXPECT_GT(f.size(), 0x4600u + 8 * 0x3E000u);
    CheckResult r = FileChecker(f).run();
    for (const auto& p : r.problems)
        ADD_FAILURE() << p;
    EXPECT_GE(r.nbtLevels, 2u);
    EXPECT_GE(r.bbtLevels, 2u);
    for (uint32_t nid : {0x21u, 0x61u, 0x122u, 0x12Du, 0x12Eu, 0x12Fu, b.root(), inbox})
        EXPECT_TRUE(r.nids.count(nid)) << std::hex << nid;
    EXPECT_EQ(f[0x201 - (format == pst::Format::Ansi ? 0x34 : 0)], uint8_t(encryption));
}

INSTANTIATE_TEST_SUITE_P(AllVariants, Bookkeeping,
                         ::testing::Combine(::testing::Values(pst::Format::Unicode, pst::Format::Ansi),
                                            ::testing::Values(pst::Encryption::None, pst::Encryption::Permute,
                                                              pst::Encryption::Cyclic)));

} // namespace
} // namespace pstwrite::testing
