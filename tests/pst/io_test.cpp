// The file source's cache must be invisible: every read returns what the file holds at that
// offset, whatever was read before it, and refuses what the file does not hold, also once the file
// was cut short under the reader.
#include "pst/io.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace pst {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from one offset to the next, so a read from the wrong place shows.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 0x9E3779B9u;
    for (auto& v : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        v = uint8_t(x);
    }
    return b;
}

class FileSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() / ("tarnwick-io-test-" + std::to_string(::getpid()) + ".bin");
        bytes_ = pattern(kSize);
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()), kSize);
    }
    void TearDown() override { fs::remove(path_); }

    std::shared_ptr<io::Source> open() {
        auto s = io::openFile(path_);
        EXPECT_TRUE(s.has_value());
        return s ? *s : nullptr;
    }
    void expectRead(io::Source& s, uint64_t offset, size_t n) {
        std::vector<uint8_t> out(n, 0xEE);
        auto r = s.readAt(offset, out);
        ASSERT_TRUE(r.has_value()) << "offset " << offset << " size " << n << ": " << r.error().describe();
        ASSERT_TRUE(std::equal(out.begin(), out.end(), bytes_.begin() + ptrdiff_t(offset)))
            << "offset " << offset << " size " << n;
    }

    // Not a multiple of any chunk or page size, so the last chunk is a short one; larger than the
    // cache, so that reads all over it make the cache let go of chunks.
    static constexpr size_t kSize = 3 * 1024 * 1024 + 1234;
    fs::path path_;
    std::vector<uint8_t> bytes_;
};

TEST_F(FileSourceTest, ReadsWhatTheFileHoldsInAnyOrder) {
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), kSize);
    struct Case {
        uint64_t offset;
        size_t n;
    };
    const Case cases[] = {
        {0, 512},                   // the header
        {512, 8192},                // the rest of the first chunk and into the next
        {8704, 64 * 1024},          // runs on: a stream, read further ahead
        {4096 - 3, 10},             // back into the first chunk, across a page boundary
        {2 * 1024 * 1024 + 7, 100}, // far away: a chunk of its own
        {2 * 1024 * 1024 - 50, 200}, // just before that chunk and into it: read from two
        {2 * 1024 * 1024 - 9000, 9000}, // up to the chunk just read
        {100 * 8192 + 10, 10},      // a chunk alone
        {99 * 8192 + 5, 2 * 8192 + 100}, // around it: a chunk read, the one held, one read again
        {73 * 1024 + 1, 69 * 1024}, // larger than any buffered read: straight to the file
        {kSize - 1, 1},             // the last byte
        {kSize - 70000, 70000},     // the end, unbuffered
        {kSize - 5000, 5000},       // the end, buffered
        {100, 1},
    };
    for (const auto& c : cases)
        expectRead(*s, c.offset, c.n);
}

TEST_F(FileSourceTest, ManyStreamsAtOnceNeverMixUp) {
    // Interleaved streams and random reads, checked byte for byte.
    auto s = open();
    ASSERT_TRUE(s);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> streams(24);
    for (auto& p : streams)
        p = rng() % (kSize / 2);
    for (int i = 0; i < 4000; ++i) {
        const size_t n = size_t(1 + rng() % (i % 7 == 0 ? 70000 : 9000));
        uint64_t offset = 0;
        if (i % 3 == 0) {
            offset = rng() % (kSize - n);
        } else {
            auto& p = streams[rng() % streams.size()];
            if (p + n > kSize)
                p = rng() % (kSize / 2);
            offset = p;
            p += n + rng() % 700;
        }
        expectRead(*s, offset, n);
    }
}

TEST_F(FileSourceTest, RefusesReadsPastTheEnd) {
    auto s = open();
    ASSERT_TRUE(s);
    expectRead(*s, kSize - 512, 512); // the end is in the cache now
    std::vector<uint8_t> small(512), large(100000);
    for (auto [offset, out] : {std::pair<uint64_t, std::span<uint8_t>>{kSize - 511, small},
                               {kSize, small},
                               {kSize - 1000, large},
                               {~uint64_t(0) - 10, small}}) {
        auto r = s->readAt(offset, out);
        ASSERT_FALSE(r.has_value()) << offset;
        EXPECT_EQ(r.error().code, ErrorCode::Corrupt) << offset;
    }
    EXPECT_TRUE(s->readAt(kSize, std::span<uint8_t>()).has_value());
}

TEST_F(FileSourceTest, AFileCutShortUnderTheReaderIsAnIoError) {
    auto s = open();
    ASSERT_TRUE(s);
    expectRead(*s, 0, 512);
    fs::resize_file(path_, 1024 * 1024);
    for (auto [offset, n] : {std::pair<uint64_t, size_t>{2 * 1024 * 1024, 8192}, // buffered
                             {1024 * 1024 - 100, 8192},                          // straddles the cut
                             {2 * 1024 * 1024 + 100000, 70000}}) {               // unbuffered
        std::vector<uint8_t> out(n);
        auto r = s->readAt(offset, out);
        ASSERT_FALSE(r.has_value()) << offset;
        EXPECT_EQ(r.error().code, ErrorCode::Io) << offset;
    }
    expectRead(*s, 1024 * 1024 - 8192, 8192); // what is still there still reads
}

TEST_F(FileSourceTest, AnEmptyFileHoldsNothingToRead) {
    fs::resize_file(path_, 0);
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 0u);
    EXPECT_TRUE(s->readAt(0, std::span<uint8_t>()).has_value());
    uint8_t one[1];
    EXPECT_FALSE(s->readAt(0, one).has_value());
}

TEST_F(FileSourceTest, AnotherSourceReadsTheFileOpenedNotTheOneNowAtThePath) {
    auto s = open();
    ASSERT_TRUE(s);
    // A different file takes the name: a source that reopened the path would read it.
    const fs::path other = path_.string() + ".other";
    std::ofstream(other, std::ios::binary) << std::string(kSize, 'z');
    fs::rename(other, path_);
    auto a = s->another();
    ASSERT_TRUE(a.has_value()) << a.error().describe();
    s.reset(); // the copy outlives the source it came from
    EXPECT_EQ((*a)->size(), kSize);
    expectRead(**a, 0, 512);
    expectRead(**a, kSize - 70000, 70000);
    expectRead(**a, 1234567, 9000);
}

TEST_F(FileSourceTest, SourcesOfOneFileReadAtOnceOnSeveralThreads) {
    auto s = open();
    ASSERT_TRUE(s);
    std::vector<std::shared_ptr<io::Source>> sources{s};
    for (int i = 0; i < 3; ++i) {
        auto a = s->another();
        ASSERT_TRUE(a.has_value());
        sources.push_back(*a);
    }
    std::vector<size_t> wrong(sources.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < sources.size(); ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng(t);
            std::vector<uint8_t> out;
            for (int i = 0; i < 2000; ++i) {
                const size_t n = size_t(1 + rng() % 20000);
                const uint64_t offset = rng() % (kSize - n);
                out.assign(n, 0);
                auto r = sources[t]->readAt(offset, out);
                if (!r || !std::equal(out.begin(), out.end(), bytes_.begin() + ptrdiff_t(offset)))
                    ++wrong[t];
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t t = 0; t < sources.size(); ++t)
        EXPECT_EQ(wrong[t], 0u) << "thread " << t;
}

} // namespace
} // namespace pst
