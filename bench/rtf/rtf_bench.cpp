// The RTF body path at memory speed: bytes/s of compressed-RTF decompression, of the
// de-encapsulating interpreter and of permute and cyclic block decoding, each next to a plain
// memcpy of the same bytes in the same run (the ratio is the figure). The data are the
// PR_RTF_COMPRESSED values of real stores or of a realistic benchmark store:
//   rtf_bench STORE.pst... [--benchmark_* options]
//   rtf_bench --once STORE.pst...   each operation once over the data, for instruction counts
//                                   (valgrind --tool=callgrind), which a loaded machine leaves be
// Bytes counted: the decompressed RTF for all but the block decoders, which count the compressed
// values, as they lie in the file's blocks.
#include "eml/rtfbody.h"
#include "pst/crypt.h"
#include "pst/rtf/lzfu.h"
#include "pst/store.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<uint8_t>> gCompressed; // the values as stored
std::vector<std::string> gRtf;                 // the same, decompressed
size_t gCompressedBytes = 0, gRtfBytes = 0;

void collect(pst::Store& store, uint32_t folder) {
    if (auto nids = store.contents(folder))
        for (uint32_t nid : *nids) {
            auto m = store.message(nid);
            if (!m)
                continue;
            auto v = m->props.binary(pst::tag::RtfCompressed);
            if (!v)
                continue;
            auto d = rtf::decompress(*v);
            if (!d)
                continue;
            gCompressed.emplace_back(v->begin(), v->end());
            gRtf.emplace_back(d->rtf.begin(), d->rtf.end());
            gCompressedBytes += v->size();
            gRtfBytes += d->rtf.size();
        }
    if (auto subs = store.subfolders(folder))
        for (const auto& f : *subs)
            collect(store, f.nid);
}

void memcpyRtf(benchmark::State& state) {
    std::vector<char> out;
    for (auto _ : state)
        for (const std::string& r : gRtf) {
            out.resize(r.size()); // as the decoders do: a buffer per value
            std::memcpy(out.data(), r.data(), r.size());
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gRtfBytes));
}

void decompress(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& v : gCompressed) {
            auto d = rtf::decompress(v);
            benchmark::DoNotOptimize(d);
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gRtfBytes));
}

void interpret(benchmark::State& state) {
    for (auto _ : state)
        for (const std::string& r : gRtf) {
            auto c = eml::interpretRtf(r);
            benchmark::DoNotOptimize(c);
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gRtfBytes));
}

void memcpyBlocks(benchmark::State& state) {
    std::vector<uint8_t> out;
    for (auto _ : state)
        for (const auto& v : gCompressed) {
            out.resize(v.size());
            std::memcpy(out.data(), v.data(), v.size());
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gCompressedBytes));
}

void permute(benchmark::State& state) {
    std::vector<uint8_t> out;
    for (auto _ : state)
        for (const auto& v : gCompressed) {
            out.assign(v.begin(), v.end());
            pst::crypt::permuteDecode(out);
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gCompressedBytes));
}

void cyclic(benchmark::State& state) {
    std::vector<uint8_t> out;
    for (auto _ : state)
        for (const auto& v : gCompressed) {
            out.assign(v.begin(), v.end());
            pst::crypt::cyclic(out, 0x2A4Bu);
            benchmark::DoNotOptimize(out.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(gCompressedBytes));
}

// Each operation once, outside the benchmark library: callgrind's inclusive counts of the
// decoders divided by the byte counts printed here are instructions per byte.
[[gnu::noinline]] void measureEachOnce() {
    for (const auto& v : gCompressed)
        benchmark::DoNotOptimize(rtf::decompress(v));
    for (const std::string& r : gRtf)
        benchmark::DoNotOptimize(eml::interpretRtf(r));
    std::vector<uint8_t> out;
    for (const auto& v : gCompressed) {
        out.assign(v.begin(), v.end());
        pst::crypt::permuteDecode(out);
        pst::crypt::cyclic(out, 0x2A4Bu);
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bool justOnce = argc > 1 && std::string_view(argv[1]) == "--once";
    for (int i = justOnce ? 2 : 1; i < argc; ++i) {
        auto store = pst::Store::open(argv[i]);
        if (!store) {
            std::fprintf(stderr, "rtf_bench: %s: %s\n", argv[i], store.error().describe().c_str());
            return 1;
        }
        if (auto root = (*store)->rootFolder())
            collect(**store, root->nid);
    }
    if (gRtf.empty()) {
        std::fprintf(stderr, "usage: rtf_bench STORE.pst... (stores with compressed RTF bodies)\n");
        return 2;
    }
    std::fprintf(stderr, "%zu RTF bodies: %.1f MB compressed, %.1f MB of RTF\n", gRtf.size(),
                 double(gCompressedBytes) / 1e6, double(gRtfBytes) / 1e6);
    if (justOnce) {
        measureEachOnce();
        return 0;
    }
    benchmark::RegisterBenchmark("memcpy/rtf", memcpyRtf);
    benchmark::RegisterBenchmark("lzfu/decompress", decompress);
    benchmark::RegisterBenchmark("rtf/interpret", interpret);
    benchmark::RegisterBenchmark("memcpy/blocks", memcpyBlocks);
    benchmark::RegisterBenchmark("crypt/permute", permute);
    benchmark::RegisterBenchmark("crypt/cyclic", cyclic);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
