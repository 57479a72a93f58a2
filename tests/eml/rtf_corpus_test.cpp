// Every HTML body the corpus holds only as RTF, recovered and compared with the item's own plain
// body (PR_BODY), which Outlook wrote from the same text: a word or list mark that only the HTML
// has is text the de-encapsulation let through (list numbers and bullets, field codes), one
// that only the plain body has is text it lost. Skipped when the corpus is absent.
#include "eml/html.h"
#include "eml/rtfbody.h"
#include "pst/rtf/lzfu.h"
#include "pst/store.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

// Runs of letters and digits (any non-ASCII byte counts as a letter), and each list mark the
// plain rendering of a list writes on its own: "*", "•", "·".
std::multiset<std::string> tokens(std::string_view text) {
    std::multiset<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty())
            out.insert(word);
        word.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (text.substr(i).starts_with("\xC2\xA0")) { // no-break space
            flush();
            ++i;
            continue;
        }
        if (std::isalnum(c) || c >= 0x80) {
            if (text.substr(i).starts_with("\xE2\x80\xA2") || text.substr(i).starts_with("\xC2\xB7")) {
                flush();
                const size_t n = text[i] == '\xE2' ? 3 : 2;
                out.insert(std::string(text.substr(i, n)));
                i += n - 1;
                continue;
            }
            word += char(std::tolower(c));
        } else {
            flush();
            if (c == '*')
                out.insert("*");
        }
    }
    flush();
    return out;
}

std::optional<std::string> plainBody(const pst::PropertyBag& bag) {
    const pst::PropValue* v = bag.find(pst::tag::Body);
    if (!v || v->type != pst::PT_UNICODE)
        return std::nullopt; // 8-bit bodies need the writer's code-page chain, which this test must not borrow
    return pst::utf16leToUtf8(v->data);
}

struct Counts {
    int items = 0, withHtmlOnly = 0, withPlainOnly = 0;
    long htmlOnly = 0, plainOnly = 0;
    std::map<std::string, int> htmlOnlyWords, plainOnlyWords;
    std::vector<std::string> listMarkItems;
};

void compare(const pst::Message& m, const std::string& where, Counts& c) {
    const pst::ValueBytes* rtfValue = m.props.binary(pst::tag::RtfCompressed);
    auto plain = plainBody(m.props);
    if (!rtfValue || !plain || m.props.find(pst::tag::Html))
        return;
    auto rtf = rtf::decompress(*rtfValue);
    if (!rtf)
        return;
    auto content = eml::interpretRtf({reinterpret_cast<const char*>(rtf->rtf.data()), rtf->rtf.size()});
    if (content.kind != eml::RtfKind::Html)
        return;
    ++c.items;
    const auto html = tokens(eml::htmlToText(content.text)), text = tokens(*plain);
    // Counted with multiplicity: a bullet the HTML adds to every list item counts once per item.
    std::vector<std::string> htmlOnly, plainOnly;
    std::set_difference(html.begin(), html.end(), text.begin(), text.end(), std::back_inserter(htmlOnly));
    std::set_difference(text.begin(), text.end(), html.begin(), html.end(), std::back_inserter(plainOnly));
    c.htmlOnly += long(htmlOnly.size());
    c.plainOnly += long(plainOnly.size());
    c.withHtmlOnly += !htmlOnly.empty();
    c.withPlainOnly += !plainOnly.empty();
    for (const auto& w : htmlOnly)
        ++c.htmlOnlyWords[w];
    for (const auto& w : plainOnly)
        ++c.plainOnlyWords[w];
    // A browser draws the bullet of an <li> itself; a list mark at the start of an item's text
    // is the RTF's own rendering of it, shown twice.
    const std::string lower = [&] {
        std::string l = content.text;
        for (char& ch : l)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return l;
    }();
    bool listMark = false;
    if (lower.find("<li") != std::string::npos) {
        const std::string shown = eml::htmlToText(content.text);
        size_t pos = 0;
        while (pos < shown.size() && !listMark) {
            size_t end = shown.find('\n', pos);
            if (end == std::string::npos)
                end = shown.size();
            std::string_view line = std::string_view(shown).substr(pos, end - pos);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
                line.remove_prefix(1);
            for (std::string_view mark : {"*", "\xE2\x80\xA2", "\xC2\xB7", "\xC2\xA7"})
                if (line.starts_with(mark) && line.size() > mark.size() &&
                    (line[mark.size()] == '\t' || line[mark.size()] == ' '))
                    listMark = true;
            pos = end + 1;
        }
    }
    if (listMark)
        c.listMarkItems.push_back(where);
}

void walk(pst::Store& store, uint32_t nid, const std::string& where, Counts& c, int depth) {
    if (depth > 64)
        return;
    if (auto items = store.contents(nid))
        for (uint32_t id : *items)
            if (auto m = store.message(id))
                compare(*m, where + " item " + std::to_string(id), c);
    if (auto subs = store.subfolders(nid))
        for (const auto& f : *subs)
            walk(store, f.nid, where, c, depth + 1);
}

TEST(EmlRtfCorpus, HtmlFromRtfHasTheWordsOfThePlainBody) {
    const fs::path corpus = fs::path(TARNWICK_CORPUS_DIR) / "pst";
    if (!fs::is_directory(corpus))
        GTEST_SKIP() << "no corpus at " << corpus;
    Counts c;
    for (const auto& e : fs::directory_iterator(corpus)) {
        if (e.path().extension() != ".pst" && e.path().extension() != ".ost")
            continue;
        auto store = pst::Store::open(e.path());
        if (!store)
            continue;
        if (auto root = (*store)->rootFolder())
            walk(**store, root->nid, e.path().filename().string(), c, 0);
    }
    auto mostFrequent = [](const std::map<std::string, int>& words) {
        std::vector<std::pair<int, std::string>> top;
        for (const auto& [w, n] : words)
            top.emplace_back(n, w);
        std::sort(top.rbegin(), top.rend());
        std::string text;
        for (size_t i = 0; i < top.size() && i < 20; ++i)
            text += " \"" + top[i].second + "\"(" + std::to_string(top[i].first) + ")";
        return text;
    };
    std::printf("RTF-derived HTML bodies with a Unicode plain body: %d\n"
                "  items with words only the HTML has: %d (%ld words), only the plain body has: %d (%ld words)\n"
                "  most frequent HTML-only words:%s\n  most frequent plain-only words:%s\n",
                c.items, c.withHtmlOnly, c.htmlOnly, c.withPlainOnly, c.plainOnly, mostFrequent(c.htmlOnlyWords).c_str(),
                mostFrequent(c.plainOnlyWords).c_str());
    EXPECT_GT(c.items, 0);
    std::string list;
    for (const auto& w : c.listMarkItems)
        list += "  " + w + "\n";
    EXPECT_TRUE(c.listMarkItems.empty()) << c.listMarkItems.size() << " items show a list mark of their own beside an <li>:\n"
                                         << list;
}

} // namespace
