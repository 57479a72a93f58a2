// Writes the fuzz targets' seed corpus: the test builder's store in every variant and encryption,
// so a fresh clone has seeds without any outside file. With the project's writer at hand it adds
// stores whose B-trees cannot be walked from their roots (a root page damaged, the file cut inside
// its trees), the only way into the reader's scan of the whole file.
#include "tests/pst/mini_pst.h"
#ifdef TARNWICK_SEEDS_FROM_WRITER
#include "pstwrite/builder.h"
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

#ifdef TARNWICK_SEEDS_FROM_WRITER
pst::Message seedMail(const std::string& subject) {
    using namespace pst;
    Message m;
    m.props.set(makeTag(tag::MessageClass, PT_UNICODE), PropValue::unicode("IPM.Note"));
    m.props.set(makeTag(tag::Subject, PT_UNICODE), PropValue::unicode(subject));
    m.props.set(makeTag(tag::Body, PT_UNICODE), PropValue::unicode(std::string(300, 'b')));
    return m;
}

// The writer leaves the file's allocated but unused tail as zeros, most of a small store: cut
// away, it would only make the fuzzer mutate and scan zeros. The header's end-of-file then lies
// past the end, which the reader takes in its stride.
bool dropZeroTail(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t used = bytes.size();
    while (used > 0 && bytes[used - 1] == 0)
        --used;
    used = (used + 511) / 512 * 512;
    if (used < bytes.size())
        std::filesystem::resize_file(path, used);
    return true;
}

// Small enough for the fuzzer's length limit, with enough messages that the trees have more than
// one leaf, so a cut or a damaged root still leaves leaf pages for the scan to find.
bool writeDamaged(const std::filesystem::path& folder) {
    using pstwrite::Damage;
    struct D {
        const char* name;
        Damage damage;
    };
    const D damages[] = {{"nbt-root-cut", Damage::TruncatedAtNbtRoot},
                         {"bbt-root-zeroed", Damage::BadBbtRoot},
                         {"nbt-root-crc", Damage::BadPageCrc},
                         {"cut-in-half", Damage::Truncated}};
    const std::pair<const char*, pst::Format> formats[] = {{"ansi", pst::Format::Ansi},
                                                           {"unicode", pst::Format::Unicode}};
    for (const auto& [formatName, format] : formats) {
        for (const auto& d : damages) {
            pstwrite::Options opt;
            opt.format = format;
            opt.encryption = format == pst::Format::Ansi ? pst::Encryption::Permute : pst::Encryption::None;
            opt.damage = d.damage;
            pstwrite::StoreBuilder b("Seed", opt);
            const uint32_t inbox = b.addFolder(b.root(), "Inbox");
            const uint32_t sub = b.addFolder(inbox, "Sub");
            for (int i = 0; i < 24; ++i)
                b.addMessage(i % 3 ? inbox : sub, seedMail("seed " + std::to_string(i)));
            const auto path = folder / (std::string("writer-") + formatName + "-" + d.name + ".pst");
            if (auto r = b.write(path); !r) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().describe().c_str());
                return false;
            }
            if (!dropZeroTail(path))
                return false;
        }
    }
    return true;
}
#endif

} // namespace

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
#ifdef TARNWICK_SEEDS_FROM_WRITER
    if (!writeDamaged(argv[1]))
        return 1;
#endif
    return 0;
}
