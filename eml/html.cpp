/*
 * Answers questions about an HTML body by scanning its bytes, without building a tree or checking
 * that the markup is well formed. findInsensitive does the searching for tags, attribute names and
 * cid: prefixes, so the needles passed to it must be lower-case. The offsets found by
 * forEachMetaCharset serve both the reading of a charset label and its replacement, while
 * attributeValues and resolve feed the URL set. htmlToText is a separate single pass with its own
 * small state. The results are new strings that do not point into the input.
 */
#include "eml/html.h"

#include "eml/charset.h"
#include "eml/mime.h"
#include "pst/bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eml {
namespace {

// Finds a lower-case needle in text of any case. Sixteen positions are tried a step for the
// needle's first two bytes (SSE2 is part of every x86-64), and only those that begin like it are
// compared further: HTML is full of the letters attribute names begin with, and finding each
// occurrence of the first one (a memchr for each case) cost more than the comparisons.
size_t findInsensitive(std::string_view hay, std::string_view needle, size_t from = 0) {
    // The size test also keeps the subtraction for lastStart from wrapping below zero.
    if (needle.empty() || hay.size() < needle.size())
        return std::string_view::npos;
    if (needle[0] >= 'A' && needle[0] <= 'Z')
        return std::string_view::npos; // lowered text never holds it
    // The last position where the whole needle still fits, itself a valid start. When `from` lies
    // just past it, as at the end of a scan, neither loop runs.
    const size_t lastStart = hay.size() - needle.size();
    const char* base = hay.data();
    auto matchesAt = [&](size_t at) {
        for (size_t k = 0; k < needle.size(); ++k) {
            char a = base[at + k];
            if (a >= 'A' && a <= 'Z')
                a = char(a - 'A' + 'a');
            if (a != needle[k])
                return false;
        }
        return true;
    };
    size_t i = from;
#if defined(__SSE2__)
    // The second load tests the needle's second byte, so a one-byte needle goes straight to the
    // plain loop.
    if (needle.size() >= 2) {
        // With bit 0x20 set, a letter of either case equals its lower case and nothing else does;
        // other bytes are compared as they are.
        auto fold = [](char c) { return _mm_set1_epi8(char(c >= 'a' && c <= 'z' ? 0x20 : 0)); };
        const __m128i fold0 = fold(needle[0]), want0 = _mm_set1_epi8(needle[0]);
        const __m128i fold1 = fold(needle[1]), want1 = _mm_set1_epi8(needle[1]);
        // Both loads stay inside the text: i + 16 <= lastStart + 1 <= hay.size() - 1.
        for (; i + 16 <= lastStart + 1; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + 1));
            const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold0), want0),
                                              _mm_cmpeq_epi8(_mm_or_si128(b, fold1), want1));
            // Bit k stands for position i + k. Taking the lowest set bit first and then clearing
            // it tries the candidates from left to right, so the leftmost match is the one
            // returned.
            for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
                const size_t at = i + size_t(__builtin_ctz(mask));
                if (matchesAt(at))
                    return at;
            }
        }
    }
#endif
    // Takes the starts the blocks left over, or all of them without SSE2. With 50 bytes of text
    // and a 5-byte needle lastStart is 45: the blocks cover 0 to 31 and this loop 32 to 45.
    for (; i <= lastStart; ++i)
        if (matchesAt(i))
            return i;
    return std::string_view::npos;
}

// Locates the charset value inside each <meta ...> tag: [begin, end) of the label.
template <class F> void forEachMetaCharset(std::string_view html, F f) {
    // Hands f offsets into html itself, not into the tag, so a caller can cut the label out of the
    // original. A tag gives at most one label, and tags come in document order, which declareUtf8
    // depends on.
    size_t pos = 0;
    while ((pos = findInsensitive(html, "<meta", pos)) != std::string_view::npos) {
        size_t end = html.find('>', pos);
        if (end == std::string_view::npos)
            return;
        std::string_view tag = html.substr(pos, end - pos);
        size_t cs = findInsensitive(tag, "charset");
        if (cs != std::string_view::npos) {
            // 7 is the length of "charset". The skip serves both forms: in charset="utf-8" it
            // passes the = and the quote, in content="text/html; charset=utf-8" just the =, and v
            // lands on the u each time.
            size_t v = cs + 7;
            while (v < tag.size() && (tag[v] == ' ' || tag[v] == '=' || tag[v] == '"' || tag[v] == '\''))
                ++v;
            size_t e = v;
            while (e < tag.size() && tag[e] != '"' && tag[e] != '\'' && tag[e] != ' ' && tag[e] != ';' &&
                   tag[e] != '/' && tag[e] != '>')
                ++e;
            if (e > v)
                f(pos + v, pos + e);
        }
        pos = end;
    }
}

// An escape is decoded only when two hex digits follow; otherwise the % is copied as it stands.
// %40 becomes 4 * 16 + 0 = 64, an @. The output is not scanned again, so %2540 gives %40.
std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && pst::hexDigit(s[i + 1]) >= 0 && pst::hexDigit(s[i + 2]) >= 0) {
            out += char(pst::hexDigit(s[i + 1]) * 16 + pst::hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Takes the name without its & and ; and appends the character as UTF-8. Names match
// case-sensitively; one that is not in the table is written back whole, so no text is lost.
void decodeEntity(std::string_view name, std::string& out) {
    static const struct {
        const char* name;
        uint32_t cp;
    } named[] = {{"nbsp", 0xA0},     {"amp", '&'},      {"lt", '<'},       {"gt", '>'},
                 {"quot", '"'},      {"apos", '\''},    {"copy", 0xA9},    {"reg", 0xAE},
                 {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018},
                 {"rsquo", 0x2019},  {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bull", 0x2022},
                 {"euro", 0x20AC},   {"trade", 0x2122}, {"laquo", 0xAB},   {"raquo", 0xBB}};
    if (!name.empty() && name[0] == '#') {
        uint32_t v = 0;
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        for (char c : name.substr(hex ? 2 : 1)) {
            int d = hex ? pst::hexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            // Testing v before the multiplication keeps a long run of digits from overflowing: v
            // is at most 0x10FFFF past this point, and that times 16 plus 15 still fits 32 bits.
            if (d < 0 || v > 0x10FFFF) {
                v = 0xFFFD;
                break;
            }
            v = v * (hex ? 16 : 10) + uint32_t(d);
        }
        // Zero covers both an explicit 0 and a reference without digits; they become U+FFFD, like
        // values past the Unicode range.
        charset::appendUtf8(out, v == 0 || v > 0x10FFFF ? 0xFFFD : v);
        return;
    }
    for (const auto& e : named) {
        if (name == e.name) {
            charset::appendUtf8(out, e.cp);
            return;
        }
    }
    out += '&';
    out += name;
    out += ';';
}

// Expects a name already lower-cased and without the slash of a closing tag.
bool isBlockTag(std::string_view t) {
    static const char* blocks[] = {"p",  "div",   "br", "tr", "li",         "h1",  "h2", "h3", "h4", "h5",
                                   "h6", "table", "ul", "ol", "blockquote", "pre", "hr", "dt", "dd"};
    return std::any_of(std::begin(blocks), std::end(blocks), [&](const char* b) { return t == b; });
}

} // namespace

std::optional<std::string> htmlMetaCharset(std::string_view html) {
    std::optional<std::string> found;
    // The prefix starts at offset 0, so offsets found in it hold for html as well. The scan goes
    // on after a hit, and the test on found keeps the first label.
    forEachMetaCharset(html.substr(0, std::min<size_t>(html.size(), 4096)), [&](size_t b, size_t e) {
        if (!found)
            found = std::string(html.substr(b, e - b));
    });
    return found;
}

std::string declareUtf8(std::string_view html) {
    std::string out;
    size_t last = 0;
    bool any = false;
    forEachMetaCharset(html, [&](size_t b, size_t e) {
        // Copies the stretch since the previous label, then writes the new one in place of the
        // old; the tail follows after the scan. Everything around the label stays as it was.
        out.append(html.substr(last, b - last));
        out += "utf-8";
        last = e;
        any = true;
    });
    out.append(html.substr(last));
    if (any)
        return out;
    // With no label found, out is a plain copy of html, so positions are searched in out and used
    // on it. Without a complete head tag it is returned unchanged.
    size_t head = findInsensitive(out, "<head");
    if (head == std::string::npos)
        return out;
    size_t close = out.find('>', head);
    if (close == std::string::npos)
        return out;
    out.insert(close + 1, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">");
    return out;
}

std::set<std::string> htmlCidReferences(std::string_view html) {
    std::set<std::string> refs;
    size_t pos = 0;
    while ((pos = findInsensitive(html, "cid:", pos)) != std::string_view::npos) {
        size_t s = pos + 4, e = s;
        while (e < html.size() && html[e] != '"' && html[e] != '\'' && html[e] != ')' && html[e] != ' ' &&
               html[e] != '>' && html[e] != '\r' && html[e] != '\n')
            ++e;
        if (e > s) {
            // Both spellings go in, so a lookup may use the id as written or lower-cased: Img%40X
            // yields Img@X and img@x.
            std::string id = percentDecode(html.substr(s, e - s));
            refs.insert(id);
            refs.insert(toLower(id));
        }
        pos = e;
    }
    return refs;
}

namespace {

// Attribute values named `name` in tags, quoted or not.
std::vector<std::string> attributeValues(std::string_view html, std::string_view name) {
    std::vector<std::string> values;
    size_t pos = 0;
    while ((pos = findInsensitive(html, name, pos)) != std::string_view::npos) {
        // White space must come before the name, so src does not match inside data-src.
        const bool boundary = pos > 0 && (html[pos - 1] == ' ' || html[pos - 1] == '\t' ||
                                          html[pos - 1] == '\r' || html[pos - 1] == '\n');
        size_t v = pos + name.size();
        // Moves past the name before any of the checks, so each continue resumes further on and
        // the loop ends.
        pos = v;
        if (!boundary)
            continue;
        while (v < html.size() && html[v] == ' ')
            ++v;
        if (v >= html.size() || html[v] != '=')
            continue;
        ++v;
        while (v < html.size() && html[v] == ' ')
            ++v;
        if (v >= html.size())
            break;
        size_t e = v;
        // A quoted value runs to the same kind of quote, so it may hold spaces, > and the other
        // quote. If the quote never closes, the scan stops with the values collected so far.
        if (html[v] == '"' || html[v] == '\'') {
            e = html.find(html[v], v + 1);
            if (e == std::string_view::npos)
                break;
            values.emplace_back(html.substr(v + 1, e - v - 1));
        } else {
            while (e < html.size() && html[e] != ' ' && html[e] != '>' && html[e] != '\r' && html[e] != '\n')
                ++e;
            values.emplace_back(html.substr(v, e - v));
        }
        pos = e;
    }
    return values;
}

std::string resolve(const std::string& url, const std::string& base) {
    // A colon before any slash marks a scheme, as in cid:x. In img/a:b.png the slash comes first,
    // so that URL is relative.
    const size_t colon = url.find(':');
    const size_t slash = url.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return url; // absolute
    if (base.empty())
        return url;
    if (url.starts_with("/")) {
        const size_t scheme = base.find("://");
        const size_t root = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
        return root == std::string::npos ? base + url : base.substr(0, root) + url;
    }
    const size_t dir = base.rfind('/');
    return (dir == std::string::npos ? std::string() : base.substr(0, dir + 1)) + url;
}

} // namespace

std::set<std::string> htmlUrls(std::string_view html, std::string_view fallbackBase) {
    std::string base(fallbackBase);
    for (const auto& tagStart : {std::string_view("<base")}) {
        size_t b = findInsensitive(html, tagStart);
        if (b == std::string_view::npos)
            continue;
        size_t e = html.find('>', b);
        // The view is cut at the tag's >, so the href of a later link is not taken for the base. A
        // base tag without href leaves the fallback in force.
        auto hrefs = attributeValues(
            html.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b), "href");
        if (!hrefs.empty())
            base = hrefs.front();
    }
    std::set<std::string> urls;
    for (std::string_view attr : {"src", "background", "href"}) {
        for (const auto& v : attributeValues(html, attr)) {
            std::string r = resolve(v, base);
            urls.insert(r);
            urls.insert(toLower(r));
            urls.insert(v);
        }
    }
    return urls;
}

std::string htmlToText(std::string_view html) {
    std::string out;
    size_t i = 0;
    // Breaks the line only when the text is not already at the start of one, so nested or adjacent
    // blocks add no blank lines. br bypasses this and breaks each time.
    auto newline = [&] {
        if (!out.empty() && !out.ends_with("\r\n"))
            out += "\r\n";
    };
    // True while the last text seen was white space. Inline tags leave it alone, so white space on
    // both sides of one still gives a single space.
    bool space = false;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            if (html.substr(i).starts_with("<!--")) {
                // Comments need their own end test because they may contain >. One that never
                // closes swallows the rest.
                size_t e = html.find("-->", i + 4);
                i = e == std::string_view::npos ? html.size() : e + 3;
                continue;
            }
            size_t e = html.find('>', i);
            if (e == std::string_view::npos)
                break;
            std::string_view tag = html.substr(i + 1, e - i - 1);
            bool closing = !tag.empty() && tag[0] == '/';
            if (closing)
                tag.remove_prefix(1);
            size_t n = 0;
            // The name stops at the first character that is not alphanumeric, so "br/" gives br.
            // The cast is needed because isalnum is undefined for negative values other than EOF.
            while (n < tag.size() && (isalnum(static_cast<unsigned char>(tag[n]))))
                ++n;
            std::string name = toLower(tag.substr(0, n));
            i = e + 1;
            if (!closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
                // Leaves i at the closing tag, not past it, so the main loop handles that tag in
                // the usual way. If none follows, the rest is skipped.
                size_t end = findInsensitive(html, "</" + name, i);
                i = end == std::string_view::npos ? html.size() : end;
                continue;
            }
            if (isBlockTag(name)) {
                if (name == "br") {
                    out += "\r\n";
                } else {
                    newline();
                }
                space = false;
            } else if (name == "td" || name == "th") {
                if (!out.empty() && !out.ends_with("\r\n"))
                    out += '\t';
            }
            continue;
        }
        if (c == '&') {
            size_t e = i + 1;
            // Looks at no more than 11 characters after the &. Without at least one of them and a
            // final ; the & falls through and is copied as text.
            while (e < html.size() && e - i < 12 &&
                   (isalnum(static_cast<unsigned char>(html[e])) || html[e] == '#'))
                ++e;
            if (e < html.size() && html[e] == ';' && e > i + 1) {
                decodeEntity(html.substr(i + 1, e - i - 1), out);
                i = e + 1;
                // Lets white space after the entity count again; otherwise the second space of "a
                // &amp; b" would be dropped.
                space = false;
                continue;
            }
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!space && !out.empty() && !out.ends_with("\r\n"))
                out += ' ';
            space = true;
            ++i;
            continue;
        }
        space = false;
        out += c;
        ++i;
    }
    while (out.ends_with(" "))
        out.pop_back();
    if (!out.empty() && !out.ends_with("\r\n"))
        out += "\r\n";
    return out;
}

} // namespace eml
