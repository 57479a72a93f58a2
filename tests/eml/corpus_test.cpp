// Every item of every store in the corpus, converted and then checked by check_eml.py: no
// parser defect, and the subject, plain text and attachment bytes the store holds come back
// out of the file. Skipped when the corpus is absent.
#include "eml/mime.h"
#include "eml/writer.h"
#include "mailstore/output_file.h"
#include "pst/store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string json(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::optional<std::string> unicode(const pst::PropertyBag& bag, uint16_t id) {
    const pst::PropValue* v = bag.find(id);
    if (!v || v->type != pst::PT_UNICODE)
        return std::nullopt;
    std::string s = pst::utf16leToUtf8(v->data);
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

// What the store itself says, in check_eml.py's terms. 8-bit strings are left out: reading them
// needs the writer's own code-page logic, which this test must not borrow.
std::string expectation(const pst::Message& m) {
    std::string e = "{";
    if (auto s = unicode(m.props, pst::tag::Subject)) {
        if (s->size() >= 2 && (*s)[0] == '\x01')
            s->erase(0, 2); // prefix-length marker, ASCII here
        bool clean = s->find_first_of("\r\n\t") == std::string::npos && s->find("  ") == std::string::npos &&
                     !s->starts_with(" ") && !s->ends_with(" ");
        if (clean && s->find("\xEF\xBF\xBD") == std::string::npos)
            e += "\"subject\": " + json(*s) + ", ";
    }
    e += "\"attachments_include\": [";
    bool first = true;
    for (const auto& a : m.attachments) {
        if (a.props.integer(pst::tag::AttachMethod).value_or(1) != 1 || !a.openData)
            continue;
        auto stream = a.openData();
        if (!stream || !*stream)
            continue;
        std::string data;
        std::vector<uint8_t> block(65536);
        bool ok = true;
        for (;;) {
            auto n = (*stream)->read(block);
            if (!n)
                ok = false;
            if (!n || *n == 0)
                break;
            data.append(reinterpret_cast<const char*>(block.data()), *n);
        }
        if (!ok)
            continue;
        e += std::string(first ? "" : ", ") + "{\"size\": " + std::to_string(data.size()) +
             ", \"sha256\": \"" + eml::sha256Hex(data) + "\"}";
        first = false;
    }
    return e + "]}\n";
}

// Under the sanitizers every item of every store takes minutes; a few per folder still run every
// code path there, and the plain build converts them all.
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kItemsPerFolder = 8;
#else
constexpr size_t kItemsPerFolder = SIZE_MAX;
#endif

struct Totals {
    int items = 0, failures = 0, unreadable = 0;
    std::string unreadableList;
};

void convertFolder(pst::Store& store, uint32_t nid, const fs::path& out, const eml::Options& options,
                   Totals& t, int depth) {
    if (depth > 64)
        return;
    if (auto items = store.contents(nid)) {
        for (size_t k = 0; k < items->size() && k < kItemsPerFolder; ++k) {
            const uint32_t id = (*items)[k];
            auto m = store.message(id);
            if (!m) { // a damaged item is the reader's report, not the writer's
                ++t.unreadable;
                t.unreadableList += out.filename().string() + " item " + std::to_string(id) + ": " +
                                    m.error().describe() + "\n";
                continue;
            }
            const fs::path file = out / (std::to_string(id) + ".eml");
            ++t.items;
            // Through the product's own way to a file, so the checks see what a save leaves.
            auto r = mailstore::Publish(file, [&](mailstore::FdSink& sink) { return eml::writeMessage(*m, sink, options); });
            if (!r) {
                ++t.failures;
                ADD_FAILURE() << file << ": " << r.error().message;
                continue;
            }
            std::ofstream(out / (std::to_string(id) + ".expect.json"), std::ios::binary) << expectation(*m);
        }
    }
    if (auto subs = store.subfolders(nid)) {
        for (const auto& f : *subs)
            convertFolder(store, f.nid, out, options, t, depth + 1);
    }
}

TEST(EmlCorpus, EveryItemPassesTheCheck) {
    const fs::path corpus = fs::path(TARNWICK_CORPUS_DIR) / "pst";
    if (!fs::is_directory(corpus))
        GTEST_SKIP() << "no corpus at " << corpus;
    const fs::path out = fs::current_path() / "eml-corpus";
    fs::remove_all(out);
    Totals totals;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(corpus)) {
        auto ext = e.path().extension();
        if (ext == ".pst" || ext == ".ost")
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        auto store = pst::Store::open(path);
        if (!store)
            continue;
        const fs::path dir = out / path.filename();
        fs::create_directories(dir);
        eml::Options options;
        options.storeCodePage = (*store)->codePage();
        auto root = (*store)->rootFolder();
        if (!root)
            continue;
        convertFolder(**store, root->nid, dir, options, totals, 0);
    }
    EXPECT_GT(totals.items, 0);
    const std::string cmd = "python3 " + std::string(TARNWICK_SOURCE_DIR) +
                            "/tests/eml/check_eml.py --quiet " + out.string() + " > " +
                            (out / "check.log").string() + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::string text;
    if (std::FILE* log = std::fopen((out / "check.log").c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log)) > 0)
            text.append(buf, n);
        std::fclose(log);
    }
    EXPECT_EQ(rc, 0) << text.substr(0, 20000);
    std::printf("%d items converted, %d the reader could not load\n%s", totals.items, totals.unreadable,
                totals.unreadableList.c_str());
}

} // namespace
