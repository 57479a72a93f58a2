// The MIME primitives in one file, over 700 lines because they share the character classes and
// word cutting at its top: header fields (folding, RFC 2047 words, RFC 2231 parameters), dates,
// text normalisation, the choice of transfer encoding and the quoted-printable and base64 encoders.
#include "eml/mime.h"

#include "eml/base64.h"
#include "eml/charset.h"
#include "pst/filetime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nettle/sha2.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eml {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kWordOverhead = 12; // "=?UTF-8?B?" and "?="
constexpr size_t kMaxWord = 75;
constexpr size_t kMaxWordLine = 76;

bool isAtext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool isQLiteral(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

size_t qLength(std::string_view bytes) {
    size_t n = 0;
    for (char c : bytes)
        n += (c == ' ' || isQLiteral(static_cast<unsigned char>(c))) ? 1 : 3;
    return n;
}

size_t bLength(size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

void appendQ(std::string& out, std::string_view bytes) {
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '_';
        } else if (isQLiteral(c)) {
            out += ch;
        } else {
            out += '=';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

bool isCombining(uint32_t cp) {
    return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
           (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) ||
           (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x200D || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Cuts UTF-8 into pieces of whole characters (a base with its combining marks), each of whose
// encoded length fits the budget the callback gives for the piece's index.
template <class Cost, class Budget>
std::vector<std::string_view> cutWords(std::string_view utf8, Cost cost, Budget budget) {
    std::vector<std::string_view> pieces;
    auto cps = charset::codePoints(utf8);
    size_t start = 0, end = 0, k = 0;
    while (k < cps.size()) {
        size_t next = k + 1;
        while (next < cps.size() && isCombining(cps[next].cp) && next - k < 8)
            ++next;
        size_t clusterEnd = next < cps.size() ? cps[next].offset : utf8.size();
        if (end > start && cost(utf8.substr(start, clusterEnd - start)) > budget(pieces.size())) {
            pieces.push_back(utf8.substr(start, end - start));
            start = end;
        }
        end = clusterEnd;
        k = next;
    }
    if (end > start)
        pieces.push_back(utf8.substr(start, end - start));
    return pieces;
}

bool isBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' '; });
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> words;
    words.reserve(size_t(std::count(s.begin(), s.end(), ' ')) + 1);
    size_t pos = 0;
    for (;;) {
        size_t sp = s.find(' ', pos);
        words.push_back(s.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
        if (sp == std::string_view::npos)
            break;
        pos = sp + 1;
    }
    return words;
}

bool needsEncoding(std::string_view word) {
    if (word.size() > kMaxToken / 2)
        return true;
    if (word.find("=?") != std::string_view::npos)
        return true;
    return std::any_of(word.begin(), word.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool isAttrChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
}

std::string quoted(std::string_view ascii) {
    std::string q = "\"";
    for (char c : ascii) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    q += '"';
    return q;
}

struct CivilTime {
    int year, month, day, hour, minute, second, weekday;
};

std::optional<CivilTime> civil(int64_t unix, bool local, long* offsetSeconds) {
    std::time_t t = std::time_t(unix);
    std::tm tm{};
    if (local ? !localtime_r(&t, &tm) : !gmtime_r(&t, &tm))
        return std::nullopt;
    if (offsetSeconds)
        *offsetSeconds = local ? tm.tm_gmtoff : 0;
    int year = tm.tm_year + 1900;
    if (year < 1900 || year > 9999)
        return std::nullopt;
    return CivilTime{year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

} // namespace

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool isToken(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F ||
            std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::string headerSafe(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const auto& c : charset::codePoints(utf8)) {
        if (c.cp < 0x20 || c.cp == 0x7F || (c.cp >= 0x80 && c.cp < 0xA0) || c.cp == 0x2028 ||
            c.cp == 0x2029) {
            out += ' ';
        } else if (c.cp == 0xFFFD && c.length != 3) {
            out += "\xEF\xBF\xBD";
        } else {
            // A well-formed sequence re-encodes to the bytes it came from.
            out.append(utf8.data() + c.offset, c.length);
        }
    }
    return out;
}

HeaderField::HeaderField(std::string_view name)
    : out_(name), lineLen_(name.size() + 1), nameLen_(name.size() + 1) {
    out_ += ':';
}

void HeaderField::fold() {
    out_ += "\r\n";
    lineLen_ = 0;
}

void HeaderField::atom(std::string_view token, bool spaceBefore) {
    if (spaceBefore) {
        if (!token.empty() && lineLen_ > nameLen_ && lineLen_ + 1 + token.size() > kFoldWidth)
            fold();
        out_ += ' ';
        ++lineLen_;
    }
    out_ += token;
    lineLen_ += token.size();
    hasValue_ = true;
}

void HeaderField::encoded(std::string_view raw) {
    const std::string utf8 = headerSafe(raw);
    if (utf8.empty())
        return;
    const bool useQ = qLength(utf8) <= bLength(utf8.size());
    auto cost = [&](std::string_view piece) {
        return kWordOverhead + (useQ ? qLength(piece) : bLength(piece.size()));
    };
    // The first word goes on the current line when enough of it is left; every later word
    // starts a continuation line of its own.
    size_t firstRoom = kMaxWordLine > lineLen_ + 1 ? kMaxWordLine - lineLen_ - 1 : 0;
    if (firstRoom < kWordOverhead + 12) {
        if (lineLen_ > nameLen_)
            fold();
        firstRoom = kMaxWord;
    }
    firstRoom = std::min(firstRoom, kMaxWord);
    auto budget = [&](size_t index) { return index == 0 ? firstRoom : kMaxWord; };
    auto pieces = cutWords(utf8, cost, budget);
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string word = useQ ? "=?UTF-8?Q?" : "=?UTF-8?B?";
        if (useQ) {
            appendQ(word, pieces[i]);
        } else {
            word += base64(pieces[i]);
        }
        word += "?=";
        if (i > 0)
            fold();
        if (lineLen_ == 0) {
            out_ += ' ';
            out_ += word;
            lineLen_ = 1 + word.size();
            hasValue_ = true;
        } else {
            atom(word);
        }
    }
}

void HeaderField::text(std::string_view raw) {
    const std::string value = headerSafe(raw);
    auto words = splitSpaces(value);
    size_t first = words.size(), last = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        if (needsEncoding(words[i])) {
            first = std::min(first, i);
            last = i;
        }
    }
    for (size_t i = 0; i < words.size();) {
        if (i == first) {
            const char* begin = words[first].data();
            const char* end = words[last].data() + words[last].size();
            encoded(std::string_view(begin, size_t(end - begin)));
            i = last + 1;
            continue;
        }
        atom(words[i]);
        ++i;
    }
}

void HeaderField::phrase(std::string_view raw) {
    const std::string value = headerSafe(raw);
    if (value.empty())
        return;
    const bool ascii =
        std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || value.size() > kMaxToken / 2 || value.find("=?") != std::string::npos) {
        encoded(value);
        return;
    }
    auto words = splitSpaces(value);
    bool atoms = std::none_of(words.begin(), words.end(), [](std::string_view w) {
        return w.empty() || !std::all_of(w.begin(), w.end(), isAtext);
    });
    if (atoms) {
        for (auto w : words)
            atom(w);
    } else {
        atom(quoted(value));
    }
}

std::optional<std::string> HeaderField::finish() const {
    std::string s = out_;
    s += "\r\n";
    size_t start = 0;
    while (start < s.size()) {
        size_t eol = s.find("\r\n", start);
        if (eol - start > kMaxLine)
            return std::nullopt;
        if (start > 0 && isBlank(std::string_view(s).substr(start, eol - start)))
            return std::nullopt;
        start = eol + 2;
    }
    return s;
}

void addQuotedParameter(HeaderField& field, std::string_view name, std::string_view value) {
    field.atom(";", false);
    field.atom(std::string(name) + "=" + quoted(value));
}

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Longest value written as one `name="value"`; longer ones are cut into RFC 2231 sections of
// this size, so no line has to pass the fold width by much.
constexpr size_t kPlainParameter = 60;

} // namespace

void addParameter(HeaderField& field, std::string_view name, std::string_view raw) {
    const std::string value = headerSafe(raw);
    if (isAscii(value)) {
        if (value.size() <= kPlainParameter) {
            addQuotedParameter(field, name, value);
            return;
        }
        // Plain sections without a charset: an ASCII name stays readable as it is, and never
        // becomes an encoded word inside quotes, which RFC 2047 forbids.
        for (size_t i = 0, at = 0; at < value.size(); ++i, at += kPlainParameter) {
            field.atom(";", false);
            field.atom(std::string(name) + "*" + std::to_string(i) + "=" +
                       quoted(std::string_view(value).substr(at, kPlainParameter)));
        }
        return;
    }
    // Percent-encoded sections of whole characters, so readers that decode each section
    // alone still see valid UTF-8.
    std::vector<std::string> sections(1);
    for (const auto& c : charset::codePoints(value)) {
        std::string enc;
        for (size_t k = 0; k < c.length; ++k) {
            auto b = static_cast<unsigned char>(value[c.offset + k]);
            if (isAttrChar(b)) {
                enc += char(b);
            } else {
                enc += '%';
                enc += kHex[b >> 4];
                enc += kHex[b & 15];
            }
        }
        if (sections.back().size() + enc.size() > 48)
            sections.emplace_back();
        sections.back() += enc;
    }
    if (sections.size() == 1) {
        field.atom(";", false);
        field.atom(std::string(name) + "*=utf-8''" + sections[0]);
        return;
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        field.atom(";", false);
        field.atom(std::string(name) + "*" + std::to_string(i) + "*=" + (i == 0 ? "utf-8''" : "") +
                   sections[i]);
    }
}

void addEncodedWordParameter(HeaderField& field, std::string_view name, std::string_view raw) {
    const std::string value = headerSafe(raw);
    if (isAscii(value)) {
        // Readers that want this form know no RFC 2231 either: one quoted value, however long,
        // as long as its line stays within the limit.
        if (name.size() + quoted(value).size() < kMaxToken)
            addQuotedParameter(field, name, value);
        else
            addParameter(field, name, value);
        return;
    }
    auto pieces = cutWords(
        value, [](std::string_view p) { return kWordOverhead + bLength(p.size()); },
        [](size_t) { return kMaxWord - 10; });
    field.atom(";", false);
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string word = i == 0 ? std::string(name) + "=\"" : std::string();
        word += "=?UTF-8?B?" + base64(pieces[i]) + "?=";
        if (i + 1 == pieces.size())
            word += '"';
        field.atom(word);
    }
}

std::optional<int64_t> unixTime(uint64_t ft) {
    if (ft == 0 || ft >= pst::kFileTimeNone)
        return std::nullopt;
    return pst::fileTimeToUnixSeconds(ft);
}

namespace {
// The `width` low decimal digits of v (v >= 0) at `at`, zero-padded. An item's dates are
// formatted several times each (the Date header, attachment dates), and parsing a printf
// format for every field was 2% of a conversion's instructions.
void putDigits(std::string& out, size_t at, long v, int width) {
    for (int k = width - 1; k >= 0; --k) {
        out[at + size_t(k)] = char('0' + v % 10);
        v /= 10;
    }
}
} // namespace

std::optional<std::string> formatDate(uint64_t ft) {
    auto unix = unixTime(ft);
    if (!unix)
        return std::nullopt;
    long offset = 0;
    auto c = civil(*unix, true, &offset);
    if (!c)
        return std::nullopt;
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long a = offset < 0 ? -offset : offset;
    // "Sun, 02 Jan 2024 03:04:05 +0100": civil() gives years 1900-9999, and no zone is 100 hours off.
    std::string out = "Ddd, 00 Mmm 0000 00:00:00 +0000";
    out.replace(0, 3, days[c->weekday]);
    putDigits(out, 5, c->day, 2);
    out.replace(8, 3, months[c->month - 1]);
    putDigits(out, 12, c->year, 4);
    putDigits(out, 17, c->hour, 2);
    putDigits(out, 20, c->minute, 2);
    putDigits(out, 23, c->second, 2);
    out[26] = offset < 0 ? '-' : '+';
    putDigits(out, 27, a / 3600, 2);
    putDigits(out, 29, (a / 60) % 60, 2);
    return out;
}

namespace {
std::optional<CivilTime> utcCivil(uint64_t ft) {
    auto unix = unixTime(ft);
    if (!unix)
        return std::nullopt;
    return civil(*unix, false, nullptr);
}
} // namespace

std::optional<std::string> formatUtcBasic(uint64_t ft) {
    auto c = utcCivil(ft);
    if (!c)
        return std::nullopt;
    std::string out = "00000000T000000Z";
    putDigits(out, 0, c->year, 4);
    putDigits(out, 4, c->month, 2);
    putDigits(out, 6, c->day, 2);
    putDigits(out, 9, c->hour, 2);
    putDigits(out, 11, c->minute, 2);
    putDigits(out, 13, c->second, 2);
    return out;
}

std::optional<std::string> formatIsoDate(uint64_t ft) {
    auto c = utcCivil(ft);
    if (!c)
        return std::nullopt;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c->year, c->month, c->day);
    return std::string(buf);
}

namespace {

// The first CR, LF or NUL at or after `i`, or the text's size. Message bodies are long runs
// between line ends, so they are searched sixteen bytes a step.
size_t findLineEndOrNul(std::string_view text, size_t i) {
    const size_t n = text.size();
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
            _mm_cmpeq_epi8(v, _mm_setzero_si128()));
        if (const int mask = _mm_movemask_epi8(hit))
            return i + size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    while (i < n && text[i] != '\r' && text[i] != '\n' && text[i] != '\0')
        ++i;
    return i;
}

} // namespace

std::string normalizeText(std::string_view text, std::string_view nul) {
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Runs between line ends and NULs are copied whole; all three are at most '\r'.
        const size_t j = findLineEndOrNul(text, i);
        out.append(text.data() + i, j - i);
        if (j == n)
            break;
        const char c = text[j];
        i = j + 1;
        if (c == '\0') {
            out += nul;
        } else {
            out += "\r\n";
            if (c == '\r' && i < n && text[i] == '\n')
                ++i;
        }
    }
    return out;
}

namespace {

struct ByteClasses {
    size_t high = 0;       // bytes with the top bit set
    bool controls = false; // C0 controls other than CR, LF and tab, or DEL
    bool marker = false;   // "=_" somewhere
};

void classifyBytes(const unsigned char* p, size_t n, ByteClasses& k) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        k.high += c >> 7;
        k.controls |= (c < 0x20 && c != '\r' && c != '\t' && c != '\n') | (c == 0x7F);
        k.marker |= c == '=' && i + 1 < n && p[i + 1] == '_';
    }
}

ByteClasses classify(std::string_view text) {
    ByteClasses k;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step in one pass for all three classes (SSE2 is part of every x86-64):
    // the top bits are counted in byte lanes folded into a sum before any lane can wrap, and
    // the second load, one byte on, pairs each "=" with the byte after it. The step stops one
    // byte early so that load stays inside the text.
    const __m128i zero = _mm_setzero_si128();
    __m128i highSum = zero, controls = zero, marker = zero;
    while (i + 17 <= n) {
        __m128i lanes = zero;
        for (int round = 0; round < 255 && i + 17 <= n; ++round, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
            lanes = _mm_sub_epi8(lanes, _mm_cmplt_epi8(v, zero));
            const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
            const __m128i lineOrTab = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
            controls = _mm_or_si128(controls, _mm_andnot_si128(lineOrTab, low));
            controls = _mm_or_si128(controls, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
            marker = _mm_or_si128(marker, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')),
                                                        _mm_cmpeq_epi8(next, _mm_set1_epi8('_'))));
        }
        highSum = _mm_add_epi64(highSum, _mm_sad_epu8(lanes, zero));
    }
    k.high =
        size_t(_mm_cvtsi128_si64(highSum)) + size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(highSum, highSum)));
    k.controls = _mm_movemask_epi8(controls) != 0;
    k.marker = _mm_movemask_epi8(marker) != 0;
#endif
    classifyBytes(p + i, n - i, k);
    return k;
}

} // namespace

TransferEncoding chooseEncoding(std::string_view text) {
    size_t longest = 0;
    // Line lengths from the positions of LF, then the byte classes in one pass; a character at
    // a time, these scans showed up in every conversion.
    for (size_t pos = 0; pos < text.size();) {
        const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
        const size_t end = lf ? size_t(static_cast<const char*>(lf) - text.data()) : text.size();
        longest = std::max(longest, end - pos);
        pos = end + 1;
    }
    const ByteClasses k = classify(text);
    // "=_" starts every boundary this writer makes; text holding it is quoted-printable, which
    // encodes the "=", so no boundary can ever occur inside a part.
    if (k.high == 0 && !k.controls && longest <= kMaxLine && !k.marker)
        return TransferEncoding::SevenBit;
    if (k.high * 6 > text.size())
        return TransferEncoding::Base64;
    return TransferEncoding::QuotedPrintable;
}

const char* encodingName(TransferEncoding e) {
    switch (e) {
    case TransferEncoding::SevenBit:
        return "7bit";
    case TransferEncoding::QuotedPrintable:
        return "quoted-printable";
    case TransferEncoding::Base64:
        return "base64";
    }
    return "7bit";
}

namespace {

// Bytes that stay literal anywhere but at a line's start or end: printable ASCII but '=',
// space and tab.
struct QpTable {
    bool plain[256];
    constexpr QpTable() : plain{} {
        for (int c = 0x20; c < 0x7F; ++c)
            plain[c] = c != '=';
        plain[int('\t')] = true;
    }
};
constexpr QpTable kQp;

} // namespace

std::string encodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    auto escape = [&out](unsigned char c) {
        const char e[3] = {'=', kHex[c >> 4], kHex[c & 15]};
        out.append(e, 3);
    };
    size_t pos = 0;
    for (;;) {
        size_t eol = text.find("\r\n", pos);
        const bool last = eol == std::string_view::npos;
        std::string_view line = text.substr(pos, last ? std::string_view::npos : eol - pos);
        const size_t n = line.size();
        size_t col = 0;
        size_t i = 0;
        while (i < n) {
            // Inside a line, away from its start, its end and the soft-break column, a run of
            // literal bytes needs no decision per byte and is appended at once.
            if (col > 0 && col < 75 && i + 1 < n) {
                const size_t stop = i + std::min(n - 1 - i, 75 - col);
                size_t j = i;
                while (j < stop && kQp.plain[static_cast<unsigned char>(line[j])])
                    ++j;
                if (j > i) {
                    out.append(line.data() + i, j - i);
                    col += j - i;
                    i = j;
                    continue;
                }
            }
            const auto c = static_cast<unsigned char>(line[i]);
            const bool atEnd = i + 1 == n;
            const bool fromLine = c == 'F' && line.substr(i).starts_with("From ");
            bool encode = c == '=' || c >= 0x7F || (c < 0x20 && c != '\t') ||
                          ((c == ' ' || c == '\t') && atEnd) || (col == 0 && (c == '.' || fromLine));
            // 76 characters per line including the soft break's "=".
            const size_t limit = atEnd ? 76 : 75;
            if (col + (encode ? 3 : 1) > limit) {
                out += "=\r\n";
                col = 0;
                encode = encode || c == '.' || fromLine;
            }
            if (encode) {
                escape(c);
                col += 3;
            } else {
                out += char(c);
                ++col;
            }
            ++i;
        }
        if (last)
            break;
        out += "\r\n";
        pos = eol + 2;
    }
    return out;
}

void Base64Encoder::quad(const uint8_t* b, size_t n, std::string& out) {
    uint32_t v = uint32_t(b[0]) << 16 | (n > 1 ? uint32_t(b[1]) << 8 : 0) | (n > 2 ? b[2] : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += n > 1 ? kB64[(v >> 6) & 63] : '=';
    out += n > 2 ? kB64[v & 63] : '=';
    lineLen_ += 4;
    if (lineLen_ == 76) {
        out += "\r\n";
        lineLen_ = 0;
    }
}

void Base64Encoder::feed(std::span<const uint8_t> bytes, std::string& out) {
    size_t i = 0;
    while (pendingLen_ > 0 && pendingLen_ < 3 && i < bytes.size())
        pending_[pendingLen_++] = bytes[i++];
    if (pendingLen_ == 3) {
        quad(pending_, 3, out);
        pendingLen_ = 0;
    }
    // Attachment data is nearly all of a converted mailbox: the output size is known in advance,
    // so the string grows once, without zero-filling, and every group is written in place.
    const size_t groups = (bytes.size() - i) / 3;
    const size_t chars = groups * 4 + (lineLen_ + groups * 4) / 76 * 2;
    if (groups > 0) {
        const uint8_t* b = bytes.data() + i;
        const size_t lineLen = lineLen_;
        // The size is taken from here, not from the callback's argument: libstdc++ 12 passes the
        // capacity there.
        const size_t at = out.size();
        out.resize_and_overwrite(at + chars, [&](char* data, size_t) {
            char* p = data + at;
            size_t left = groups;
            if (lineLen != 0) {
                const size_t open = std::min(left, (b64::kLineChars - lineLen) / 4);
                p = b64::encodeGroups(b, open, p);
                b += open * 3;
                left -= open;
                if (lineLen + open * 4 == b64::kLineChars) {
                    *p++ = '\r';
                    *p++ = '\n';
                }
            }
            const size_t lines = left / (b64::kLineBytes / 3);
            p = b64::lineEncoder()(b, lines, p);
            b += lines * b64::kLineBytes;
            left -= lines * (b64::kLineBytes / 3);
            b64::encodeGroups(b, left, p);
            return at + chars;
        });
        // Whatever followed the last whole line stays open for the next call.
        lineLen_ = (lineLen_ + groups * 4) % 76;
        i += groups * 3;
    }
    while (i < bytes.size())
        pending_[pendingLen_++] = bytes[i++];
}

void Base64Encoder::finish(std::string& out) {
    if (pendingLen_ > 0)
        quad(pending_, pendingLen_, out);
    pendingLen_ = 0;
    if (lineLen_ > 0)
        out += "\r\n";
    lineLen_ = 0;
}

std::string encodeBase64Lines(std::string_view bytes) {
    Base64Encoder enc;
    std::string out;
    enc.feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, out);
    enc.finish(out);
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out;
    out.reserve(bLength(bytes.size()));
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1)
            v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2)
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += n > 1 ? kB64[(v >> 6) & 63] : '=';
        out += n > 2 ? kB64[v & 63] : '=';
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string hex(sizeof digest * 2, '\0');
    for (size_t i = 0; i < sizeof digest; ++i) {
        hex[2 * i] = kLowerHex[digest[i] >> 4];
        hex[2 * i + 1] = kLowerHex[digest[i] & 15];
    }
    return hex;
}

} // namespace eml
