// pstgen: writes the demo store or the benchmark store.
//   pstgen demo FILE
//   pstgen bench FILE [--messages N]
#include "pstwrite/samples.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::fprintf(stderr, "usage: pstgen demo FILE\n       pstgen bench FILE [--messages N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string_view verb = argv[1];
    const std::filesystem::path file = argv[2];
    if (verb == "demo") {
        if (argc != 3)
            return usage();
        auto r = pstwrite::writeDemoStore(file);
        if (!r) {
            std::fprintf(stderr, "pstgen: %s\n", r.error().describe().c_str());
            return 1;
        }
        std::printf("wrote %s\n", file.string().c_str());
        return 0;
    }
    if (verb != "bench")
        return usage();
    size_t messages = 20000;
    for (int i = 3; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--messages" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || n == 0 || n > 10'000'000)
                return usage();
            messages = static_cast<size_t>(n);
        } else {
            return usage();
        }
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = pstwrite::writeBenchStore(file, messages, {}, [&](size_t done) {
        std::fprintf(stderr, "\r%zu of %zu messages", done, messages);
    });
    std::fprintf(stderr, "\n");
    if (!r) {
        std::fprintf(stderr, "pstgen: %s\n", r.error().describe().c_str());
        return 1;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "wrote %s: %zu folders, %zu messages, %zu attachments (%.1f MB of attachment data) in %.1f s\n",
        file.string().c_str(), r->folders, r->messages, r->attachments, double(r->attachmentBytes) / 1e6,
        secs);
    return 0;
}
