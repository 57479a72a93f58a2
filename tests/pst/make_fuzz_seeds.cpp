// Writes the fuzz target's seed corpus: the test builder's store in every variant and encryption,
// so a fresh clone has seeds without any outside file.
#include "tests/pst/mini_pst.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    using namespace pst;
    std::filesystem::create_directories(argv[1]);
    struct V {
        const char* name;
        Format f;
        Encryption e;
        bool z;
        unsigned leaf;
    };
    const V variants[] = {{"ansi-none", Format::Ansi, Encryption::None, false, 0},
                          {"ansi-permute", Format::Ansi, Encryption::Permute, false, 3},
                          {"unicode-none", Format::Unicode, Encryption::None, false, 0},
                          {"unicode-permute-deep", Format::Unicode, Encryption::Permute, false, 2},
                          {"unicode-cyclic", Format::Unicode, Encryption::Cyclic, false, 0},
                          {"4k-none", Format::Unicode4K, Encryption::None, false, 0},
                          {"4k-zlib", Format::Unicode4K, Encryption::None, true, 0}};
    for (const auto& v : variants) {
        testing::MiniPst p = testing::sampleStore(v.f, v.e, v.z);
        p.maxLeafEntries = v.leaf;
        auto f = p.build();
        std::ofstream out(std::filesystem::path(argv[1]) / (std::string(v.name) + ".pst"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
        if (!out)
            return 1;
    }
    return 0;
}
