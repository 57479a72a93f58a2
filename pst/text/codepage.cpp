#include "pst/text/codepage.h"

#include "pst/cursor.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <iterator>
#include <map>

namespace pst::text {
namespace {

struct Page {
    uint32_t page;
    const char* iconv; // the table that decodes everything Windows' own table does
    uint32_t ansi;     // the ANSI code page of the same script; 0 when it names none
    bool ascii;        // bytes below 0x80 are ASCII (not so for UTF-7, ISO-2022, HZ)
};

// Code pages Windows gives mail and the ANSI page of their script ([MS-LCID] and Microsoft's
// code page identifier table). US-ASCII and Latin-1 are read as windows-1252: their 0x80-0x9F
// bytes are cp1252 text in practice, and the result only gains characters.
constexpr Page kPages[] = {
    {437, "CP437", 1252, true},
    {708, "ISO-8859-6", 1256, true},
    {720, "CP720", 1256, true},
    {737, "CP737", 1253, true},
    {775, "CP775", 1257, true},
    {850, "CP850", 1252, true},
    {852, "CP852", 1250, true},
    {855, "CP855", 1251, true},
    {857, "CP857", 1254, true},
    {860, "CP860", 1252, true},
    {861, "CP861", 1252, true},
    {862, "CP862", 1255, true},
    {863, "CP863", 1252, true},
    {864, "CP864", 1256, true},
    {865, "CP865", 1252, true},
    {866, "CP866", 1251, true},
    {869, "CP869", 1253, true},
    {874, "CP874", 874, true},
    {932, "CP932", 932, true},
    {936, "CP936", 936, true},
    {949, "CP949", 949, true},
    {950, "CP950", 950, true},
    {1250, "CP1250", 1250, true},
    {1251, "CP1251", 1251, true},
    {1252, "CP1252", 1252, true},
    {1253, "CP1253", 1253, true},
    {1254, "CP1254", 1254, true},
    {1255, "CP1255", 1255, true},
    {1256, "CP1256", 1256, true},
    {1257, "CP1257", 1257, true},
    {1258, "CP1258", 1258, true},
    {1361, "JOHAB", 949, true},
    {10000, "MACINTOSH", 1252, true},
    {10007, "MAC-CYRILLIC", 1251, true},
    {20127, "CP1252", 1252, true},
    {20866, "KOI8-R", 1251, true},
    {20932, "EUC-JP", 932, true},
    {21866, "KOI8-U", 1251, true},
    {28591, "CP1252", 1252, true},
    {28592, "ISO-8859-2", 1250, true},
    {28593, "ISO-8859-3", 0, true},
    {28594, "ISO-8859-4", 1257, true},
    {28595, "ISO-8859-5", 1251, true},
    {28596, "ISO-8859-6", 1256, true},
    {28597, "ISO-8859-7", 1253, true},
    {28598, "ISO-8859-8", 1255, true},
    {28599, "ISO-8859-9", 1254, true},
    {28603, "ISO-8859-13", 1257, true},
    {28605, "ISO-8859-15", 1252, true},
    {38598, "ISO-8859-8", 1255, true},
    {50220, "ISO-2022-JP-2", 932, false},
    {50221, "ISO-2022-JP-2", 932, false},
    {50222, "ISO-2022-JP-2", 932, false},
    {50225, "ISO-2022-KR", 949, false},
    {51932, "EUC-JP", 932, true},
    {51936, "CP936", 936, true},
    {51949, "CP949", 949, true},
    {52936, "HZ", 936, false},
    {54936, "GB18030", 936, true},
    {65000, "UTF-7", 0, false},
    {65001, "UTF-8", 0, true},
};

constexpr bool sortedByPage() {
    for (size_t i = 1; i < std::size(kPages); ++i)
        if (kPages[i - 1].page >= kPages[i].page)
            return false;
    return true;
}
static_assert(sortedByPage(), "find() searches the table by halves");

// Every run of RTF text asks for its page: a binary search, not a walk of the table.
const Page* find(uint32_t codePage) {
    const auto* it = std::lower_bound(std::begin(kPages), std::end(kPages), codePage,
                                      [](const Page& p, uint32_t cp) { return p.page < cp; });
    return it != std::end(kPages) && it->page == codePage ? it : nullptr;
}

// Default ANSI code page of a locale's primary language (the low ten bits of an LCID), for the
// languages that have one; the scripts that differ within a language are handled before.
struct Language {
    uint16_t primary;
    uint16_t codePage;
};
constexpr Language kLanguages[] = {
    {0x01, 1256}, {0x02, 1251}, {0x03, 1252}, {0x04, 936},  {0x05, 1250}, {0x06, 1252}, {0x07, 1252},
    {0x08, 1253}, {0x09, 1252}, {0x0A, 1252}, {0x0B, 1252}, {0x0C, 1252}, {0x0D, 1255}, {0x0E, 1250},
    {0x0F, 1252}, {0x10, 1252}, {0x11, 932},  {0x12, 949},  {0x13, 1252}, {0x14, 1252}, {0x15, 1250},
    {0x16, 1252}, {0x17, 1252}, {0x18, 1250}, {0x19, 1251}, {0x1A, 1250}, {0x1B, 1250}, {0x1C, 1250},
    {0x1D, 1252}, {0x1E, 874},  {0x1F, 1254}, {0x20, 1256}, {0x21, 1252}, {0x22, 1251}, {0x23, 1251},
    {0x24, 1250}, {0x25, 1257}, {0x26, 1257}, {0x27, 1257}, {0x28, 1251}, {0x29, 1256}, {0x2A, 1258},
    {0x2C, 1254}, {0x2D, 1252}, {0x2E, 1252}, {0x2F, 1251}, {0x32, 1252}, {0x34, 1252}, {0x35, 1252},
    {0x36, 1252}, {0x38, 1252}, {0x3B, 1252}, {0x3C, 1252}, {0x3E, 1252}, {0x3F, 1251}, {0x40, 1251},
    {0x41, 1252}, {0x42, 1250}, {0x43, 1254}, {0x44, 1251}, {0x50, 1251}, {0x52, 1252}, {0x56, 1252},
    {0x62, 1252}, {0x6A, 1252}, {0x6B, 1252}, {0x6C, 1252}, {0x6D, 1251}, {0x6E, 1252}, {0x6F, 1252},
    {0x80, 1256}, {0x83, 1252}, {0x84, 1252}, {0x85, 1251}, {0x86, 1252}, {0x87, 1252}, {0x88, 1252},
    {0x8C, 1256}, {0x92, 1256},
};

// Whole LCIDs whose script is not their language's usual one.
struct Locale {
    uint16_t lcid;
    uint16_t codePage;
};
constexpr Locale kLocales[] = {
    {0x0404, 950},  // zh-TW
    {0x0C04, 950},  // zh-HK
    {0x1404, 950},  // zh-MO
    {0x0C1A, 1251}, // sr-Cyrl-CS
    {0x1C1A, 1251}, // sr-Cyrl-BA
    {0x201A, 1251}, // bs-Cyrl-BA
    {0x281A, 1251}, // sr-Cyrl-RS
    {0x301A, 1251}, // sr-Cyrl-ME
    {0x082C, 1251}, // az-Cyrl-AZ
    {0x0843, 1251}, // uz-Cyrl-UZ
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view s) {
    auto junk = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
    while (!s.empty() && junk(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && junk(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

std::optional<uint32_t> number(std::string_view digits) {
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + uint32_t(c - '0');
    }
    return n;
}

// Converters opened once per thread and code page, and closed with the thread: opening one costs
// more than converting a short string, and strings are decoded by the million.
class Converters {
public:
    Converters() { open_.fill(nullptr); }
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;
    ~Converters() {
        for (iconv_t cd : open_)
            if (cd != nullptr && cd != iconv_t(-1))
                iconv_close(cd);
    }
    // The page's converter to UTF-8 in its initial state; iconv_t(-1) when iconv lacks it.
    iconv_t get(const Page& page) {
        iconv_t& cd = open_[size_t(&page - kPages)];
        if (cd == nullptr)
            cd = iconv_open("UTF-8", page.iconv);
        if (cd != iconv_t(-1))
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }

private:
    std::array<iconv_t, std::size(kPages)> open_;
};

thread_local Converters converters;

// U+0080 to U+00FF, the code point of the same value as the byte.
void appendLatin1(char*& dst, unsigned char b) {
    *dst++ = char(0xC0 | (b >> 6));
    *dst++ = char(0x80 | (b & 0x3F));
}

// Appends the UTF-8 of `in` to `out` up to the first byte sequence the converter does not
// define (or that the input ends inside), or, with `latin1`, reads each such byte as the code
// point of its value and goes on; returns how many input bytes were converted.
size_t convert(iconv_t cd, std::string_view in, std::string& out, bool latin1 = false) {
    size_t used = out.size();
    out.resize(used + in.size() * 3 + 16); // grown below for the pages that need more
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    bool flushing = false;
    for (;;) {
        char* dst = out.data() + used;
        size_t room = out.size() - used;
        // Once the input is taken, converters that compose marks (CP1255, CP1258) may still
        // hold the last character.
        const size_t r =
            flushing ? iconv(cd, nullptr, nullptr, &dst, &room) : iconv(cd, &src, &left, &dst, &room);
        const int err = errno;
        used = size_t(dst - out.data());
        if (r == size_t(-1) && (err == E2BIG || (latin1 && room < 2))) {
            out.resize(out.size() * 2);
            continue;
        }
        if (r == size_t(-1) && !flushing) {
            if (!latin1)
                return in.size() - left;
            appendLatin1(dst, static_cast<unsigned char>(*src));
            used = size_t(dst - out.data());
            ++src;
            --left;
            continue;
        }
        if (flushing)
            break;
        flushing = true;
    }
    out.resize(used);
    return in.size();
}

} // namespace

std::optional<std::string_view> iconvName(uint32_t codePage) {
    if (const Page* p = find(codePage))
        return std::string_view(p->iconv);
    return std::nullopt;
}

bool isTextCodePage(uint32_t codePage) {
    return find(codePage) != nullptr;
}

std::optional<uint32_t> ansiCodePageOf(uint32_t codePage) {
    if (const Page* p = find(codePage); p && p->ansi != 0)
        return p->ansi;
    return std::nullopt;
}

std::optional<uint32_t> ansiCodePageOfLocale(uint32_t lcid) {
    for (const auto& l : kLocales)
        if (l.lcid == (lcid & 0xFFFF))
            return l.codePage;
    const uint32_t primary = lcid & 0x3FF;
    for (const auto& l : kLanguages)
        if (l.primary == primary)
            return l.codePage;
    return std::nullopt;
}

std::optional<uint32_t> codePageForLabel(std::string_view label) {
    static const std::map<std::string, uint32_t, std::less<>> labels = {
        {"utf-8", 65001},       {"utf8", 65001},         {"us-ascii", 20127},   {"ascii", 20127},
        {"iso-8859-1", 28591},  {"latin1", 28591},       {"iso-8859-2", 28592}, {"iso-8859-3", 28593},
        {"iso-8859-4", 28594},  {"iso-8859-5", 28595},   {"iso-8859-6", 28596}, {"iso-8859-7", 28597},
        {"iso-8859-8", 28598},  {"iso-8859-8-i", 38598}, {"iso-8859-9", 28599}, {"iso-8859-13", 28603},
        {"iso-8859-15", 28605}, {"koi8-r", 20866},       {"koi8-u", 21866},     {"shift_jis", 932},
        {"shift-jis", 932},     {"sjis", 932},           {"windows-31j", 932},  {"gb2312", 936},
        {"gbk", 936},           {"gb18030", 54936},      {"big5", 950},         {"ks_c_5601-1987", 949},
        {"euc-kr", 51949},      {"euc-jp", 51932},       {"euc-cn", 51936},     {"iso-2022-jp", 50220},
        {"iso-2022-kr", 50225}, {"hz-gb-2312", 52936},   {"utf-7", 65000},      {"macintosh", 10000},
        {"tis-620", 874},
    };
    const std::string l = lower(trimmed(label));
    if (auto it = labels.find(l); it != labels.end())
        return it->second;
    for (std::string_view prefix : {"windows-", "cp"}) {
        if (l.starts_with(prefix)) {
            if (auto n = number(std::string_view(l).substr(prefix.size())); n && isTextCodePage(*n))
                return n;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> parseCodePage(std::string_view userText) {
    const std::string t = trimmed(userText);
    if (auto n = number(t))
        return isTextCodePage(*n) ? n : std::nullopt;
    return codePageForLabel(t);
}

std::optional<std::string> decode(std::string_view bytes, uint32_t codePage) {
    const Page* p = find(codePage);
    if (!p)
        return std::nullopt;
    if (p->ascii && allAscii(bytes))
        return std::string(bytes);
    iconv_t cd = converters.get(*p);
    if (cd == iconv_t(-1))
        return std::nullopt;
    std::string out;
    if (convert(cd, bytes, out) != bytes.size())
        return std::nullopt;
    return out;
}

std::string decodeChain(std::string_view bytes, std::span<const uint32_t> chain) {
    std::string out;
    appendDecodedChain(out, bytes, chain);
    return out;
}

void appendDecodedChain(std::string& out, std::string_view bytes, std::span<const uint32_t> chain) {
    // ASCII bytes decode to themselves in the first page of the chain that knows them, when that
    // page keeps ASCII as it is (and in the windows-1252 last resort when no page does).
    if (allAscii(bytes)) {
        const Page* first = nullptr;
        for (uint32_t cp : chain)
            if ((first = find(cp)) != nullptr)
                break;
        if (!first || first->ascii) {
            out += bytes;
            return;
        }
    }
    for (uint32_t page : chain)
        if (auto text = decode(bytes, page)) {
            out += *text;
            return;
        }
    // windows-1252 defines every byte but five; those are read as the C1 control of their value.
    if (iconv_t cd = converters.get(*find(1252)); cd != iconv_t(-1)) {
        convert(cd, bytes, out, true);
    } else {
        for (char c : bytes) // only where iconv has no windows-1252 at all
            out += decode(std::string_view(&c, 1), 1252).value_or("\xEF\xBF\xBD");
    }
}

// Eight bytes a step: RTF and HTML bodies hand most of their text through here, nearly all ASCII.
bool allAscii(std::string_view s) {
    Cursor c(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    uint64_t high = 0;
    for (Cursor word : c.records(s.size() / 8, 8))
        high |= word.u64();
    while (c.left() > 0)
        high |= c.u8();
    return (high & 0x8080808080808080ull) == 0;
}

bool keepsAscii(std::span<const uint32_t> chain) {
    for (uint32_t cp : chain)
        if (const Page* p = find(cp); p && !p->ascii)
            return false;
    return true;
}

} // namespace pst::text
