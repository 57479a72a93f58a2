// EML writer benchmark. Figures are ratios to a baseline measured in the same run:
//   eml_bench store FILE.pst  composition MB/s (output bytes) over every item of the store, and
//                             plain base64 MB/s of the same attachment bytes read the same way
//   eml_bench big MB          one message with a generated MB-megabyte attachment: peak resident
//                             memory while writing it, against the attachment's size
//   eml_bench lines MB        each base64 line encoder this CPU runs over MB megabytes of
//                             whole lines, GB/s of input against the portable one
//   eml_bench digest FILE.pst one SHA-256 over the output of every item, in order, so two
//                             builds of the writer can be shown to write the same bytes
#include "eml/base64.h"
#include "eml/mime.h"
#include "eml/writer.h"
#include "pst/store.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nettle/sha2.h>
#include <string>
#include <sys/resource.h>

namespace {

using Clock = std::chrono::steady_clock;

class CountingSink final : public eml::Sink {
public:
    pst::Result<void> write(std::string_view bytes) override {
        bytes_ += bytes.size();
        return {};
    }
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t bytes_ = 0;
};

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

long peakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void walk(pst::Store& store, uint32_t folder, const std::function<void(uint32_t)>& f) {
    if (auto items = store.contents(folder))
        for (uint32_t id : *items)
            f(id);
    if (auto subs = store.subfolders(folder))
        for (const auto& s : *subs)
            walk(store, s.nid, f);
}

// The store and every item of it, depth first; nullptr (with a message) when it cannot be read.
std::unique_ptr<pst::Store> openWithItems(const char* path, std::vector<uint32_t>& ids) {
    auto store = pst::Store::open(path);
    if (!store) {
        std::fprintf(stderr, "cannot open %s: %s\n", path, store.error().describe().c_str());
        return nullptr;
    }
    auto root = (*store)->rootFolder();
    if (!root)
        return nullptr;
    walk(**store, root->nid, [&](uint32_t id) { ids.push_back(id); });
    return std::move(*store);
}

int benchStore(const char* path) {
    std::vector<uint32_t> ids;
    auto store = openWithItems(path, ids);
    if (!store)
        return 1;

    // Baseline: the attachment bytes of every item, read and base64-encoded, nothing else.
    uint64_t rawBytes = 0, base64Bytes = 0;
    auto t0 = Clock::now();
    std::vector<uint8_t> block(57 * 1024);
    for (uint32_t id : ids) {
        auto m = store->message(id);
        if (!m)
            continue;
        for (const auto& a : m->attachments) {
            if (!a.openData)
                continue;
            auto s = a.openData();
            if (!s || !*s)
                continue;
            eml::Base64Encoder enc;
            std::string out;
            for (;;) {
                auto n = (*s)->read(block);
                if (!n || *n == 0)
                    break;
                rawBytes += *n;
                out.clear();
                enc.feed(std::span(block).first(*n), out);
                base64Bytes += out.size();
            }
            out.clear();
            enc.finish(out);
            base64Bytes += out.size();
        }
    }
    const double baseline = seconds(t0);

    CountingSink sink;
    eml::Options options;
    options.storeCodePage = store->codePage();
    size_t written = 0;
    t0 = Clock::now();
    for (uint32_t id : ids) {
        auto m = store->message(id);
        if (!m)
            continue;
        if (eml::writeMessage(*m, sink, options))
            ++written;
    }
    const double compose = seconds(t0);
    const double mbCompose = double(sink.bytes()) / 1e6 / compose;
    const double mbBase64 = double(base64Bytes) / 1e6 / baseline;
    std::printf("items written:        %zu of %zu\n", written, ids.size());
    std::printf("eml output:           %.1f MB in %.2f s = %.1f MB/s\n", double(sink.bytes()) / 1e6, compose,
                mbCompose);
    std::printf("base64 of attachments: %.1f MB (from %.1f MB) in %.2f s = %.1f MB/s\n",
                double(base64Bytes) / 1e6, double(rawBytes) / 1e6, baseline, mbBase64);
    std::printf("ratio composition / base64 (MB/s of output): %.2f\n", mbCompose / mbBase64);
    return 0;
}

class DigestSink final : public eml::Sink {
public:
    DigestSink() { sha256_init(&ctx_); }
    pst::Result<void> write(std::string_view bytes) override {
        sha256_update(&ctx_, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
        bytes_ += bytes.size();
        return {};
    }
    std::string hex() {
        uint8_t d[SHA256_DIGEST_SIZE];
        sha256_digest(&ctx_, sizeof d, d);
        std::string out;
        for (uint8_t byte : d) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", byte);
            out += b;
        }
        return out;
    }
    uint64_t bytes() const { return bytes_; }

private:
    sha256_ctx ctx_;
    uint64_t bytes_ = 0;
};

int digestStore(const char* path) {
    std::vector<uint32_t> ids;
    auto store = openWithItems(path, ids);
    if (!store)
        return 1;
    DigestSink sink;
    eml::Options options;
    options.storeCodePage = store->codePage();
    size_t written = 0;
    for (uint32_t id : ids) {
        // An item's end is marked so that bytes moving between neighbours change the digest.
        std::string mark = "\n--item " + std::to_string(id) + "--\n";
        if (auto m = store->message(id); m && eml::writeMessage(*m, sink, options))
            ++written;
        (void)sink.write(mark);
    }
    std::printf("%zu of %zu items, %llu bytes, sha256 %s\n", written, ids.size(),
                static_cast<unsigned long long>(sink.bytes()), sink.hex().c_str());
    return 0;
}

// A deterministic byte stream of any length that exists only one block at a time.
class GeneratedStream final : public pst::ByteStream {
public:
    explicit GeneratedStream(uint64_t size) : size_(size) {}
    pst::Result<size_t> read(std::span<uint8_t> out) override {
        size_t n = size_t(std::min<uint64_t>(out.size(), size_ - pos_));
        for (size_t i = 0; i < n; ++i) {
            state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
            out[i] = uint8_t(state_ >> 56);
        }
        pos_ += n;
        return n;
    }
    uint64_t size() const override { return size_; }

private:
    uint64_t size_, pos_ = 0, state_ = 1;
};

int benchBig(uint64_t megabytes) {
    const uint64_t size = megabytes << 20;
    pst::Message m;
    m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                pst::PropValue::unicode("large attachment"));
    m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), pst::PropValue::unicode("see attachment\r\n"));
    pst::Attachment a;
    a.props.set(pst::makeTag(pst::tag::AttachLongFilename, pst::PT_UNICODE),
                pst::PropValue::unicode("big.bin"));
    a.props.set(pst::makeTag(pst::tag::AttachMethod, pst::PT_LONG), pst::PropValue::i32(1));
    a.dataSize = size;
    a.openData = [size]() -> pst::Result<std::unique_ptr<pst::ByteStream>> {
        return std::make_unique<GeneratedStream>(size);
    };
    m.attachments.push_back(a);

    // Baseline: the same generated bytes through the base64 encoder alone.
    const long rssBefore = peakRssKb();
    auto t0 = Clock::now();
    {
        GeneratedStream s(size);
        std::vector<uint8_t> block(57 * 1024);
        eml::Base64Encoder enc;
        std::string out;
        uint64_t n64 = 0;
        for (;;) {
            auto n = s.read(block);
            if (!n || *n == 0)
                break;
            out.clear();
            enc.feed(std::span(block).first(*n), out);
            n64 += out.size();
        }
        std::printf("base64 alone:   %.1f MB/s of output\n", double(n64) / 1e6 / seconds(t0));
    }
    CountingSink sink;
    t0 = Clock::now();
    if (!eml::writeMessage(m, sink))
        return 1;
    const double t = seconds(t0);
    const long rssAfter = peakRssKb();
    std::printf("writeMessage:   %.1f MB/s of output (%.1f MB)\n", double(sink.bytes()) / 1e6 / t,
                double(sink.bytes()) / 1e6);
    std::printf("peak RSS: %ld KiB before, %ld KiB after; growth %.4f of the attachment size\n", rssBefore,
                rssAfter, double(rssAfter - rssBefore) * 1024.0 / double(size));
    return 0;
}

// A block that stays in the second-level cache, encoded again and again, so the figure is the
// encoder's and not the memory's.
int benchLines(uint64_t megabytes) {
    const size_t lines = 4096;
    std::vector<uint8_t> in(lines * eml::b64::kLineBytes);
    uint64_t state = 7;
    for (uint8_t& b : in) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = uint8_t(state >> 56);
    }
    std::vector<char> out(lines * (eml::b64::kLineChars + 2));
    const uint64_t rounds = std::max<uint64_t>(1, (megabytes << 20) / in.size());
    double portable = 0;
    for (const auto& impl : eml::b64::lineImpls()) {
        uint64_t check = 0;
        const auto t0 = Clock::now();
        for (uint64_t r = 0; r < rounds; ++r) {
            impl.fn(in.data(), lines, out.data());
            check += uint8_t(out[r % out.size()]);
        }
        const double gbs = double(rounds * in.size()) / 1e9 / seconds(t0);
        if (portable == 0)
            portable = gbs;
        std::printf("%-8s %6.2f GB/s of input, %.2fx the portable one (check %llu)\n",
                    std::string(impl.name).c_str(), gbs, gbs / portable,
                    static_cast<unsigned long long>(check));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "store") == 0)
        return benchStore(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "digest") == 0)
        return digestStore(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "lines") == 0)
        return benchLines(std::stoull(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "big") == 0)
        return benchBig(std::stoull(argv[2]));
    std::fprintf(stderr, "usage: eml_bench store FILE.pst | eml_bench digest FILE.pst | eml_bench big MB | "
                         "eml_bench lines MB\n");
    return 2;
}
