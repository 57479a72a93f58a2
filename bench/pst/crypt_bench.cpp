// Block decoding at memory speed: bytes/s of permute and cyclic decoding, with each kernel the
// processor offers, next to a plain memcpy of the same bytes in the same run (the ratio is the
// figure). The data are random blocks of the largest size a Unicode store's data block holds,
// decoded in place, as the reader decodes each block it has just read.
//   crypt_bench [--benchmark_* options]
#include "pst/crypt.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t kBlock = 8176; // 8 KiB less the block trailer
constexpr size_t kBlocks = 64;  // 512 KiB: more than the first cache levels hold, as in a run

std::vector<uint8_t> randomBytes() {
    std::vector<uint8_t> out(kBlock * kBlocks);
    std::mt19937 rng(1);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

void copy(benchmark::State& state) {
    const std::vector<uint8_t> src = randomBytes();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state)
        for (size_t i = 0; i < kBlocks; ++i) {
            std::memcpy(dst.data() + i * kBlock, src.data() + i * kBlock, kBlock);
            benchmark::DoNotOptimize(dst.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

void permute(benchmark::State& state, pst::crypt::Kernel k) {
    std::vector<uint8_t> data = randomBytes();
    for (auto _ : state)
        for (size_t i = 0; i < kBlocks; ++i) {
            pst::crypt::permuteDecode(std::span(data.data() + i * kBlock, kBlock), k);
            benchmark::DoNotOptimize(data.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

void cyclic(benchmark::State& state, pst::crypt::Kernel k) {
    std::vector<uint8_t> data = randomBytes();
    for (auto _ : state)
        for (size_t i = 0; i < kBlocks; ++i) {
            pst::crypt::cyclic(std::span(data.data() + i * kBlock, kBlock), uint32_t(0x2A4B + i), k);
            benchmark::DoNotOptimize(data.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock * kBlocks));
}

} // namespace

int main(int argc, char** argv) {
    using pst::crypt::Kernel;
    benchmark::RegisterBenchmark("memcpy", copy);
    for (Kernel k : {Kernel::Scalar, Kernel::Sse41, Kernel::Avx2, Kernel::Vbmi}) {
        if (!pst::crypt::supported(k))
            continue;
        const std::string name = pst::crypt::kernelName(k);
        benchmark::RegisterBenchmark(("permute/" + name).c_str(), permute, k);
        benchmark::RegisterBenchmark(("cyclic/" + name).c_str(), cyclic, k);
    }
    std::printf("dispatched kernel: %s\n", pst::crypt::kernelName(pst::crypt::bestKernel()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
