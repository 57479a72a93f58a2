// Decoding speed of 8-bit text: a large body that is valid in its code page, a large body of
// damaged bytes that no page of its chain takes (the windows-1252 last resort), and many short
// strings (subjects, names). Prints seconds and MB/s for each; compare runs on one machine.
#include "pst/text/codepage.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

template <class F> double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, size_t bytes, double secs) {
    std::printf("%-44s %9zu bytes  %8.3f s  %9.1f MB/s\n", what, bytes, secs, double(bytes) / 1e6 / secs);
}

} // namespace

int main() {
    constexpr size_t kBody = 1u << 20;
    const std::string word = "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x95\xb6\x8f\xcd "; // 日本語の文章, Shift-JIS
    std::string valid;
    while (valid.size() < kBody)
        valid += word;
    std::mt19937 rng(42);
    std::string damaged(kBody, '\0');
    for (char& c : damaged)
        c = char(0x80 + rng() % 0x80);
    const uint32_t chain[] = {932, 1251, 1252};

    size_t out = 0;
    report("valid Shift-JIS body, chain 932 1251 1252", valid.size(),
           timed([&] { out += pst::text::decodeChain(valid, chain).size(); }));
    report("damaged body, chain 932 1251 1252", damaged.size(),
           timed([&] { out += pst::text::decodeChain(damaged, chain).size(); }));
    const std::string subject = valid.substr(0, 39);
    constexpr int kStrings = 200000;
    report("200000 subjects of 39 bytes, chain 932", subject.size() * kStrings, timed([&] {
               for (int i = 0; i < kStrings; ++i)
                   out += pst::text::decodeChain(subject, std::span(chain).subspan(0, 1)).size();
           }));
    return out == 0 ? 1 : 0;
}
