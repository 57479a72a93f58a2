// The cursor is the one place where bytes of a file become integers: every read either lies
// wholly inside the span or poisons the cursor, whatever offset and size a damaged file names.
#include "pst/cursor.h"
#include "pst/layout.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

using pst::Cursor;

// Drives Cursor, fits and loadAt, mostly over these ten bytes. Each byte is its offset plus one,
// so an expected value shows which bytes were read: 0x0302 comes from offsets 1 and 2. The first
// tests read inside the span, the next ones step past its end and check value, position and
// lasting failure, and the last ones put the same range rule to fits and loadAt. Table cases build
// a fresh cursor each time, because a poisoned one would spoil the cases after it.
const std::vector<uint8_t> kBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

TEST(Cursor, ReadsLittleEndianFieldsInOrder) {
    Cursor c(kBytes);
    EXPECT_EQ(c.u8(), 0x01u);
    EXPECT_EQ(c.u16(), 0x0302u);
    EXPECT_EQ(c.u32(), 0x07060504u);
    // The three reads took 1 + 2 + 4 bytes.
    EXPECT_EQ(c.pos(), 7u);
    EXPECT_EQ(c.left(), 3u);
    EXPECT_TRUE(c.ok());
    // Offset 2 leaves exactly eight bytes, so a read that ends on the last byte must succeed.
    EXPECT_EQ(Cursor(kBytes, 2).u64(), 0x0A09080706050403u);
    EXPECT_EQ(Cursor(kBytes, 8).u16be(), 0x090Au);
    auto run = Cursor(kBytes).skip(3).bytes(2);
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], 0x04);
    EXPECT_EQ(run.data(), kBytes.data() + 3); // a view, not a copy
}

TEST(Cursor, ReadsCellsOfTheirDeclaredWidth) {
    // Width 0 reads nothing and still succeeds. Width 9 fails although ten bytes are there, so the
    // width itself is the reason and not the end of the span.
    const struct {
        size_t width;
        uint64_t value;
        bool ok;
    } cases[] = {
        {0, 0, true},
        {1, 0x01, true},
        {2, 0x0201, true},
        {3, 0x030201, true},
        {8, 0x0807060504030201u, true},
        {9, 0, false}, // no integer is wider than eight bytes
    };
    for (const auto& t : cases) {
        Cursor c(kBytes);
        EXPECT_EQ(c.uN(t.width), t.value) << t.width;
        EXPECT_EQ(c.ok(), t.ok) << t.width;
    }
}

// Each step from offset 8 of the ten bytes; what does not fit poisons the cursor, and a poisoned
// cursor reads nothing more, even what would fit from where it stood.
TEST(Cursor, AReadPastTheEndPoisonsAndReadsZero) {
    // Two bytes are left at offset 8, so steps of 2 fit and steps of 3 do not. The max cases catch
    // a wrapping sum: 8 plus the largest size_t is 7, which would seem to lie inside the ten
    // bytes. at(10) is legal because the end is a valid position with nothing left.
    const struct {
        const char* what;
        // Each step folds its outcome into one number that must be 0 on failure; the skip steps
        // subtract the starting offset 8, so 0 there means the cursor did not move.
        uint64_t (*step)(Cursor&);
        bool ok;
    } cases[] = {
        {"u8", [](Cursor& c) -> uint64_t { return c.u8(); }, true},
        {"u16", [](Cursor& c) -> uint64_t { return c.u16(); }, true},
        {"u32", [](Cursor& c) -> uint64_t { return c.u32(); }, false},
        {"u64", [](Cursor& c) -> uint64_t { return c.u64(); }, false},
        {"u16be", [](Cursor& c) -> uint64_t { return c.u16be(); }, true},
        {"uN(3)", [](Cursor& c) -> uint64_t { return c.uN(3); }, false},
        {"bytes(2)", [](Cursor& c) -> uint64_t { return c.bytes(2).size(); }, true},
        {"bytes(3)", [](Cursor& c) -> uint64_t { return c.bytes(3).size(); }, false},
        {"bytes(max)",
         [](Cursor& c) -> uint64_t { return c.bytes(std::numeric_limits<size_t>::max()).size(); }, false},
        {"skip(2)", [](Cursor& c) -> uint64_t { return c.skip(2).pos() - 8; }, true},
        {"skip(3)", [](Cursor& c) -> uint64_t { return c.skip(3).pos() - 8; }, false},
        {"skip(max)",
         [](Cursor& c) -> uint64_t { return c.skip(std::numeric_limits<size_t>::max()).pos() - 8; }, false},
        {"at(10)", [](Cursor& c) -> uint64_t { return c.at(10).left(); }, true},
        {"at(11)", [](Cursor& c) -> uint64_t { return c.at(11).left(); }, false},
        {"at(max)", [](Cursor& c) -> uint64_t { return c.at(std::numeric_limits<size_t>::max()).left(); },
         false},
    };
    for (const auto& t : cases) {
        Cursor c(kBytes, 8);
        const uint64_t v = t.step(c);
        EXPECT_EQ(c.ok(), t.ok) << t.what;
        if (!t.ok) {
            EXPECT_EQ(v, 0u) << t.what;
            EXPECT_EQ(c.left(), 0u) << t.what;
            EXPECT_EQ(c.pos(), 8u) << t.what << ": a failed step must not move the cursor";
            // A healthy cursor would read 0x01 here, so 0 shows that going back to a valid offset
            // does not clear the failure.
            EXPECT_EQ(c.at(0).u8(), 0u) << t.what << ": the failure is sticky";
            EXPECT_FALSE(c.ok()) << t.what;
        }
    }
}

TEST(Cursor, StartsPoisonedPastItsSpan) {
    // One past the end position; starting at 10 itself would still be valid.
    Cursor c(kBytes, kBytes.size() + 1);
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.u8(), 0u);
    Cursor empty(std::span<const uint8_t>{});
    // An empty span is not a failure in itself: offset 0 is its end, and the first read is what
    // poisons the cursor.
    EXPECT_TRUE(empty.ok());
    EXPECT_EQ(empty.u8(), 0u);
    EXPECT_FALSE(empty.ok());
}

TEST(Fits, IsOverflowSafe) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // A plain sum would accept kMax + 2, which wraps to 1 and looks smaller than 10. An offset
    // past the limit fails even with size 0, as 11 of 10 does, while offset 10 with size 0 fits.
    const struct {
        uint64_t offset, size, limit;
        bool fits;
    } cases[] = {
        {0, 0, 0, true},        {0, 10, 10, true},         {10, 0, 10, true},    {11, 0, 10, false},
        {1, 10, 10, false},     {kMax, 2, 10, false},      {2, kMax, 10, false}, {kMax, 0, kMax, true},
        {kMax, 1, kMax, false}, {kMax - 1, 1, kMax, true},
    };
    for (const auto& t : cases)
        EXPECT_EQ(pst::fits(t.offset, t.size, t.limit), t.fits)
            << t.offset << " + " << t.size << " <= " << t.limit;
}

// Whole structures load under the same check.
TEST(LoadAt, TakesOnlyWholeStructures) {
    // Offset 2 works and 3 does not, so the header takes exactly the last eight of the ten bytes.
    EXPECT_TRUE(pst::layout::loadAt<pst::layout::XBlockHeader>(kBytes, 2));
    EXPECT_FALSE(pst::layout::loadAt<pst::layout::XBlockHeader>(kBytes, 3));
    EXPECT_FALSE(pst::layout::loadAt<pst::layout::XBlockHeader>(kBytes, std::numeric_limits<size_t>::max()));
    // The value comes from offsets 4 and 5, which puts cEnt two bytes into the structure loaded at
    // offset 2.
    EXPECT_EQ(pst::layout::loadAt<pst::layout::XBlockHeader>(kBytes, 2)->cEnt, 0x0605u);
}

} // namespace
