// Reads every property of every message and every attachment byte of a store, next to a plain
// sequential read of the same file in the same run; the ratio of the two is the figure, since
// absolute speeds say more about the machine than about the reader. Also prints peak resident
// memory, which must not grow with the file.
#include "pst/store.h"
#include "tests/pst/walk.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the whole file front to back; returns the bytes read.
uint64_t sequentialRead(const char* path) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        total += uint64_t(n);
    }
    ::close(fd);
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s STORE.pst\n", argv[0]);
        return 2;
    }
    sequentialRead(argv[1]); // both timed passes start from the same (warm) page cache
    auto t0 = std::chrono::steady_clock::now();
    const uint64_t bytes = sequentialRead(argv[1]);
    const double seqSecs = seconds(t0);
    if (bytes == 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }

    t0 = std::chrono::steady_clock::now();
    auto store = pst::Store::open(argv[1]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().describe().c_str());
        return 1;
    }
    pst::testing::WalkStats st = pst::testing::readEverything(**store);
    const double readSecs = seconds(t0);

    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const double mb = double(bytes) / 1e6;
    std::printf("file: %s, %.1f MB, %zu folders, %zu messages, %zu attachments (%.1f MB), %zu properties\n",
                argv[1], mb, st.folders.size(), st.messages, st.attachments, double(st.attachmentBytes) / 1e6,
                st.properties);
    std::printf("sequential read: %.2f s, %.0f MB/s\n", seqSecs, mb / seqSecs);
    std::printf("reader (everything): %.2f s, %.0f MB/s of file, %.0f messages/s\n", readSecs, mb / readSecs,
                double(st.messages) / readSecs);
    std::printf("reader time / sequential read time: %.2f\n", readSecs / seqSecs);
    std::printf("peak resident memory: %.1f MB (%.4f of the file size)\n", double(ru.ru_maxrss) / 1024,
                double(ru.ru_maxrss) * 1024 / double(bytes));
    if (!st.failures.empty()) {
        std::printf("%zu objects failed, first: %s\n", st.failures.size(), st.failures.front().c_str());
        return 1;
    }
    return 0;
}
