// pstgen: writes the demo store or the benchmark store.
//   pstgen demo FILE
//   pstgen bench FILE [--messages N] [--profile basic|realistic] [--format unicode|ansi]
//                     [--encryption none|permute|cyclic]
//   pstgen crowd FILE [--items N] [--recipients M]
// The realistic profile is permute-encrypted unless --encryption says otherwise, as Outlook
// writes stores by default; the basic one is unencrypted, as the earlier figures were taken.
#include "pstwrite/samples.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Returns 2, so main can end with `return usage()`: a wrong command line exits with 2, a store
// that could not be written with 1, success with 0.
int usage() {
    std::fprintf(stderr,
                 "usage: pstgen demo FILE\n"
                 "       pstgen bench FILE [--messages N] [--profile basic|realistic]\n"
                 "                         [--format unicode|ansi] [--encryption none|permute|cyclic]\n"
                 "       pstgen crowd FILE [--items N] [--recipients M]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Both argv[1] and argv[2] are read below without another test, so the verb and the file name
    // have to be there first.
    if (argc < 3)
        return usage();
    const std::string_view verb = argv[1];
    const std::filesystem::path file = argv[2];
    if (verb == "demo") {
        // The demo store takes no options, so a further argument is refused instead of ignored.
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
    if (verb == "crowd") {
        // Mails to huge recipient lists: the reader's and the writer's bounds are measured on it.
        size_t items = 1, recipients = 100000;
        // Options start at argument 3 and come in pairs. The `i + 1 < argc` test guards the ++i
        // that takes the value, so an option left without one as the last argument falls through
        // to usage().
        for (int i = 3; i < argc; ++i) {
            const std::string_view a = argv[i];
            if ((a == "--items" || a == "--recipients") && i + 1 < argc) {
                char* end = nullptr;
                // `end` tells how far the parse got: equal to argv[i] means no digits at all, and
                // a character left at *end means trailing text, as in "10k". A number too large
                // for the type comes back as the type's maximum, which the upper bound then
                // refuses.
                unsigned long long n = std::strtoull(argv[++i], &end, 10);
                if (end == argv[i] || *end != '\0' || n == 0 || n > 10'000'000)
                    return usage();
                (a == "--items" ? items : recipients) = static_cast<size_t>(n);
            } else {
                return usage();
            }
        }
        auto r = pstwrite::writeCrowdStore(file, items, recipients);
        if (!r) {
            std::fprintf(stderr, "pstgen: %s\n", r.error().describe().c_str());
            return 1;
        }
        std::printf("wrote %s: %zu items of %zu recipients\n", file.string().c_str(), items, recipients);
        return 0;
    }
    if (verb != "bench")
        return usage();
    size_t messages = 20000;
    auto profile = pstwrite::BenchProfile::Basic;
    pstwrite::Options options;
    // Stays empty until --encryption is seen. The default depends on the profile, and --profile
    // may follow later on the command line, so the choice waits until the loop has ended.
    std::optional<pst::Encryption> encryption;
    for (int i = 3; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--messages" && i + 1 < argc) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || n == 0 || n > 10'000'000)
                return usage();
            messages = static_cast<size_t>(n);
        } else if (a == "--profile" && i + 1 < argc) {
            const std::string_view v = argv[++i];
            if (v == "basic")
                profile = pstwrite::BenchProfile::Basic;
            else if (v == "realistic")
                profile = pstwrite::BenchProfile::Realistic;
            else
                return usage();
        } else if (a == "--format" && i + 1 < argc) {
            const std::string_view v = argv[++i];
            if (v == "unicode")
                options.format = pst::Format::Unicode;
            else if (v == "ansi")
                options.format = pst::Format::Ansi;
            else
                return usage();
        } else if (a == "--encryption" && i + 1 < argc) {
            const std::string_view v = argv[++i];
            if (v == "none")
                encryption = pst::Encryption::None;
            else if (v == "permute")
                encryption = pst::Encryption::Permute;
            else if (v == "cyclic")
                encryption = pst::Encryption::Cyclic;
            else
                return usage();
        } else {
            return usage();
        }
    }
    // An explicit choice wins in either order: `--encryption none --profile realistic` stays
    // unencrypted, while `--profile realistic` alone gives Permute.
    options.encryption = encryption.value_or(profile == pstwrite::BenchProfile::Realistic ? pst::Encryption::Permute
                                                                                            : pst::Encryption::None);
    // A steady clock, so a change of the system time during a long run cannot distort the figure.
    // The span covers building the messages as well as writing the file.
    const auto start = std::chrono::steady_clock::now();
    // The callback runs once per thousand messages and rewrites its own line with \r. It prints to
    // stderr, which leaves stdout to the closing summary.
    auto r = pstwrite::writeBenchStore(
        file, messages, options,
        [&](size_t done) { std::fprintf(stderr, "\r%zu of %zu messages", done, messages); }, profile);
    // Ends the progress line, so that an error or the summary does not land on top of it.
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
