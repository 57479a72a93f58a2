#include "eml/charset.h"

#include "pst/props.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <map>

namespace eml::charset {
namespace {

struct PageName {
    uint32_t page;
    const char* iconv;
};

// Windows code page -> the iconv table that decodes everything Windows' table does.
constexpr PageName kPages[] = {
    {437, "CP437"},           {708, "ISO-8859-6"},     {720, "CP720"},           {737, "CP737"},
    {775, "CP775"},           {850, "CP850"},          {852, "CP852"},           {855, "CP855"},
    {857, "CP857"},           {860, "CP860"},          {861, "CP861"},           {862, "CP862"},
    {863, "CP863"},           {864, "CP864"},          {865, "CP865"},           {866, "CP866"},
    {869, "CP869"},           {874, "CP874"},          {932, "CP932"},           {936, "CP936"},
    {949, "CP949"},           {950, "CP950"},          {1250, "CP1250"},         {1251, "CP1251"},
    {1252, "CP1252"},         {1253, "CP1253"},        {1254, "CP1254"},         {1255, "CP1255"},
    {1256, "CP1256"},         {1257, "CP1257"},        {1258, "CP1258"},         {1361, "JOHAB"},
    {10000, "MACINTOSH"},     {10007, "MAC-CYRILLIC"}, {20127, "CP1252"},        {20866, "KOI8-R"},
    {20932, "EUC-JP"},        {21866, "KOI8-U"},       {28591, "CP1252"},        {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},    {28594, "ISO-8859-4"},   {28595, "ISO-8859-5"},    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},    {28598, "ISO-8859-8"},   {28599, "ISO-8859-9"},    {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},   {38598, "ISO-8859-8"},   {50220, "ISO-2022-JP-2"}, {50221, "ISO-2022-JP-2"},
    {50222, "ISO-2022-JP-2"}, {50225, "ISO-2022-KR"},  {51932, "EUC-JP"},        {51936, "CP936"},
    {51949, "CP949"},         {52936, "HZ"},           {54936, "GB18030"},       {65000, "UTF-7"},
    {65001, "UTF-8"},
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::optional<std::string> iconvName(uint32_t codePage) {
    for (const auto& p : kPages)
        if (p.page == codePage)
            return std::string(p.iconv);
    return std::nullopt;
}

bool isTextCodePage(uint32_t codePage) {
    return iconvName(codePage).has_value();
}

std::optional<uint32_t> codePageForLabel(std::string_view label) {
    static const std::map<std::string, uint32_t> labels = {
        {"utf-8", 65001},       {"utf8", 65001},
        {"us-ascii", 20127},    {"ascii", 20127},
        {"iso-8859-1", 28591},  {"latin1", 28591},
        {"iso-8859-2", 28592},  {"iso-8859-3", 28593},
        {"iso-8859-4", 28594},  {"iso-8859-5", 28595},
        {"iso-8859-6", 28596},  {"iso-8859-7", 28597},
        {"iso-8859-8", 28598},  {"iso-8859-8-i", 38598},
        {"iso-8859-9", 28599},  {"iso-8859-13", 28603},
        {"iso-8859-15", 28605}, {"koi8-r", 20866},
        {"koi8-u", 21866},      {"shift_jis", 932},
        {"shift-jis", 932},     {"sjis", 932},
        {"windows-31j", 932},   {"cp932", 932},
        {"gb2312", 936},        {"gbk", 936},
        {"cp936", 936},         {"gb18030", 54936},
        {"big5", 950},          {"ks_c_5601-1987", 949},
        {"euc-kr", 51949},      {"euc-jp", 51932},
        {"iso-2022-jp", 50220}, {"iso-2022-kr", 50225},
        {"hz-gb-2312", 52936},  {"utf-7", 65000},
        {"macintosh", 10000},   {"tis-620", 874},
        {"windows-874", 874},
    };
    std::string l = lower(label);
    while (!l.empty() && (l.back() == ' ' || l.back() == '"' || l.back() == '\''))
        l.pop_back();
    while (!l.empty() && (l.front() == ' ' || l.front() == '"' || l.front() == '\''))
        l.erase(0, 1);
    if (auto it = labels.find(l); it != labels.end())
        return it->second;
    for (const char* prefix : {"windows-", "cp"}) {
        if (l.rfind(prefix, 0) == 0) {
            uint32_t n = 0;
            std::string_view digits = std::string_view(l).substr(std::char_traits<char>::length(prefix));
            if (digits.empty() || digits.size() > 5)
                return std::nullopt;
            for (char c : digits) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                n = n * 10 + uint32_t(c - '0');
            }
            if (isTextCodePage(n))
                return n;
        }
    }
    return std::nullopt;
}

std::optional<std::string> decode(std::string_view bytes, const std::string& iconvCharset) {
    if (iconvCharset == "UTF-8") {
        if (!isUtf8(bytes))
            return std::nullopt;
        return std::string(bytes);
    }
    iconv_t cd = iconv_open("UTF-8", iconvCharset.c_str());
    if (cd == iconv_t(-1))
        return std::nullopt;
    std::string out;
    out.resize(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    size_t done = 0;
    bool ok = true;
    for (;;) {
        char* dst = out.data() + done;
        size_t dstLeft = out.size() - done;
        size_t r = inLeft == 0 ? iconv(cd, nullptr, nullptr, &dst, &dstLeft)
                               : iconv(cd, &in, &inLeft, &dst, &dstLeft);
        done = out.size() - dstLeft;
        if (r != size_t(-1)) {
            if (inLeft == 0)
                break;
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        ok = false; // EILSEQ or EINVAL: not this charset
        break;
    }
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    out.resize(done);
    return out;
}

std::string decodeChain(std::string_view bytes, std::span<const uint32_t> codePages) {
    bool ascii =
        std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return std::string(bytes);
    for (uint32_t page : codePages) {
        if (auto name = iconvName(page)) {
            if (auto text = decode(bytes, *name))
                return *text;
        }
    }
    // windows-1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D unassigned; keep them as C1 controls
    // so the text still says which byte was there.
    std::string out;
    for (char c : bytes) {
        char one[1] = {c};
        auto t = decode(std::string_view(one, 1), "CP1252");
        if (t) {
            out += *t;
        } else {
            appendUtf8(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::vector<CodePoint> codePoints(std::string_view s) {
    std::vector<CodePoint> out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        auto cont = [&](size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        auto at = [&](size_t k) { return uint32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c < 0xE0 && cont(1)) {
            cp = (uint32_t(c & 0x1F) << 6) | at(1);
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
            uint32_t v = (uint32_t(c & 0x0F) << 12) | (at(1) << 6) | at(2);
            if (v >= 0x800 && (v < 0xD800 || v >= 0xE000)) {
                cp = v;
                len = 3;
            }
        } else if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
            uint32_t v = (uint32_t(c & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
            if (v >= 0x10000 && v <= 0x10FFFF) {
                cp = v;
                len = 4;
            }
        }
        out.push_back({cp, i, len});
        i += len;
    }
    return out;
}

bool isUtf8(std::string_view s) {
    // Accepts exactly what codePoints decodes without a replacement, without building the list:
    // every body passes through here, and the list took 24 bytes per input byte.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c < 0xE0 && cont(i + 1)) {
            i += 2;
        } else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
            const uint32_t v =
                (uint32_t(c & 0x0F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (v < 0x800 || (v >= 0xD800 && v < 0xE000))
                return false;
            i += 3;
        } else if (c >= 0xF0 && c < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            const uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(p[i + 1] & 0x3F) << 12) |
                               (uint32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            if (v < 0x10000 || v > 0x10FFFF)
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string sanitizeUtf8(std::string_view s) {
    if (isUtf8(s))
        return std::string(s);
    std::string out;
    for (const auto& c : codePoints(s))
        appendUtf8(out, c.cp);
    return out;
}

void appendUtf8(std::string& out, uint32_t u) {
    pst::appendUtf8(out, u);
}

} // namespace eml::charset
