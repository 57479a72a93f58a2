// The transfer encoders and text scanners against plain references written here, one byte at a
// time, at the edges where a faster rewrite goes wrong: base64 lines across feed() calls of odd
// sizes, quoted-printable soft breaks at column 76 with escapes near them, line ends, UTF-8
// validation at the boundaries of word-sized steps, and case-insensitive HTML scanning.
#include "eml/base64.h"
#include "eml/charset.h"
#include "eml/html.h"
#include "eml/mime.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string refBase64Lines(std::string_view bytes) {
    std::string flat;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (n > 1)
            v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2)
            v |= static_cast<unsigned char>(bytes[i + 2]);
        flat += kAlphabet[v >> 18];
        flat += kAlphabet[(v >> 12) & 63];
        flat += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        flat += n > 2 ? kAlphabet[v & 63] : '=';
    }
    std::string out;
    for (size_t i = 0; i < flat.size(); i += 76)
        out += flat.substr(i, 76) + "\r\n";
    return out;
}

std::string bytesOf(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// Routes Base64Encoder through one line encoder for the life of a scope.
class LineEncoderScope {
public:
    explicit LineEncoderScope(eml::b64::LinesFn fn) { eml::b64::setLineEncoder(fn); }
    ~LineEncoderScope() { eml::b64::setLineEncoder(nullptr); }
    LineEncoderScope(const LineEncoderScope&) = delete;
    LineEncoderScope& operator=(const LineEncoderScope&) = delete;
};

TEST(EmlEncoders, Base64LinesAreTheSameWhateverThePieceSizes) {
    const size_t lengths[] = {0,   1,   2,   3,   4,   56,  57,  58,  59,   60,   113,
                              114, 115, 116, 171, 172, 227, 228, 229, 1000, 4099, 57 * 40 + 1};
    // Each pattern repeats until the input is used up.
    const std::vector<std::vector<size_t>> patterns = {
        {1 << 20}, {1},   {2},   {4},           {5},        {56},           {57}, {58},
        {114},     {172}, {171}, {1, 7, 57, 2}, {3, 55, 1}, {0, 19, 0, 38}, {60}, {2, 114},
    };
    // Every line encoder this machine runs, so the vector ones are held to the same output.
    for (const auto& impl : eml::b64::lineImpls()) {
        LineEncoderScope scope(impl.fn);
        for (size_t len : lengths) {
            const std::string in = bytesOf(len, uint32_t(len));
            const std::string want = refBase64Lines(in);
            for (const auto& pattern : patterns) {
                eml::Base64Encoder enc;
                std::string out = "prefix"; // output is appended, never overwritten
                size_t pos = 0, k = 0;
                while (pos < in.size()) {
                    const size_t n = std::min(pattern[k++ % pattern.size()], in.size() - pos);
                    enc.feed({reinterpret_cast<const uint8_t*>(in.data()) + pos, n}, out);
                    pos += n;
                }
                enc.finish(out);
                EXPECT_EQ(out, "prefix" + want)
                    << impl.name << ", length " << len << ", first piece " << pattern[0];
            }
            EXPECT_EQ(eml::encodeBase64Lines(in), want) << impl.name << ", length " << len;
        }
    }
}

// Lines whose six-bit values run through all 64 at every output position, so a wrong range
// boundary or a wrong lane shows in some column; then random lines in buffers that end exactly
// where the input does, so a read past it is caught by the sanitizer build.
TEST(EmlEncoders, Base64LineEncodersMatchThePortableOne) {
    using eml::b64::kLineBytes;
    std::vector<std::string> inputs;
    std::string sweep;
    for (unsigned shift = 0; shift < 64; ++shift) {
        for (size_t g = 0; g < kLineBytes / 3; ++g) {
            uint32_t v = 0;
            for (size_t c = 0; c < 4; ++c)
                v = v << 6 | uint32_t((shift + g * 4 + c) % 64);
            sweep += char(v >> 16);
            sweep += char(v >> 8);
            sweep += char(v);
        }
    }
    inputs.push_back(sweep);
    for (size_t lines : {1, 2, 3, 5, 17, 64})
        inputs.push_back(bytesOf(lines * kLineBytes, uint32_t(lines * 7919)));
    inputs.push_back(std::string(kLineBytes * 2, '\xFF'));
    inputs.push_back(std::string(kLineBytes * 2, '\0'));

    const auto impls = eml::b64::lineImpls();
    ASSERT_FALSE(impls.empty());
    for (const std::string& in : inputs) {
        const size_t lines = in.size() / kLineBytes;
        const std::string want = refBase64Lines(in);
        ASSERT_EQ(want.size(), lines * 78);
        for (const auto& impl : impls) {
            const std::vector<uint8_t> bytes(in.begin(), in.end());
            std::vector<char> out(want.size());
            char* end = impl.fn(bytes.data(), lines, out.data());
            EXPECT_EQ(end, out.data() + out.size()) << impl.name;
            EXPECT_EQ(std::string(out.begin(), out.end()), want) << impl.name << ", " << lines << " lines";
        }
    }
}

// Quoted-printable as this writer applies RFC 2045: lines of at most 76 characters with the soft
// break's "=", trailing blanks escaped, and a line-leading "." or "From " escaped (also after a
// soft break) so no transport mangles it.
std::string refQuotedPrintable(std::string_view text) {
    auto hex = [](unsigned char c) {
        const char* h = "0123456789ABCDEF";
        return std::string{'=', h[c >> 4], h[c & 15]};
    };
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t eol = text.find("\r\n", pos);
        const std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
        size_t col = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            const bool last = i + 1 == line.size();
            const bool risky = c == '.' || line.substr(i).starts_with("From ");
            bool esc = c == '=' || c >= 0x7F || (c < 0x20 && c != '\t') ||
                       ((c == ' ' || c == '\t') && last) || (col == 0 && risky);
            if (col + (esc ? 3 : 1) > (last ? 76u : 75u)) {
                out += "=\r\n";
                col = 0;
                esc = esc || risky;
            }
            out += esc ? hex(c) : std::string(1, char(c));
            col += esc ? 3 : 1;
        }
        if (eol == std::string_view::npos)
            return out;
        out += "\r\n";
        pos = eol + 2;
    }
}

TEST(EmlEncoders, QuotedPrintableSoftBreaksAndEscapesAtTheEdges) {
    struct Case {
        std::string name, text;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"only crlf", "\r\n"},
        {"74 plain", std::string(74, 'a')},
        {"75 plain", std::string(75, 'a')},
        {"76 plain", std::string(76, 'a')},
        {"77 plain", std::string(77, 'a')},
        {"151 plain", std::string(151, 'a')},
        {"= at 73", std::string(73, 'a') + "=bcd"},
        {"= at 74", std::string(74, 'a') + "=bcd"},
        {"= at 75", std::string(75, 'a') + "=bcd"},
        {"= ends 76", std::string(75, 'a') + "="},
        {"= ends 74", std::string(73, 'a') + "="},
        {"space ends 76", std::string(75, 'a') + " "},
        {"tab ends 75", std::string(74, 'a') + "\t"},
        {"space before crlf", "ab \r\ncd\t\r\n"},
        {"dot after soft break", std::string(75, 'a') + ".b"},
        {"From after soft break", std::string(75, 'a') + "From me"},
        {"From mid line", "x From y\r\nFrom z\r\n.\r\n"},
        {"high bytes near edge", std::string(72, 'a') + "\xC3\xA9\xC3\xA9"},
        {"bare cr and lf", "a\rb\nc\r\n"},
        {"blank lines", "\r\n\r\n \r\n"},
    };
    // Random lines from the characters that matter, to reach combinations no one lists.
    std::mt19937 rng(7);
    const std::vector<std::string> pieces = {"a",  "b",  " ",     "\t",       "=",
                                             ".",  "F",  "From ", "\xC3\xA9", "\r\n",
                                             "\r", "\n", "\x01",  "\x7F",     std::string(40, 'x')};
    for (int n = 0; n < 400; ++n) {
        std::string t;
        const size_t count = rng() % 60;
        for (size_t k = 0; k < count; ++k)
            t += pieces[rng() % pieces.size()];
        cases.push_back({"random " + std::to_string(n), t});
    }
    for (const auto& c : cases) {
        const std::string got = eml::encodeQuotedPrintable(c.text);
        EXPECT_EQ(got, refQuotedPrintable(c.text)) << c.name;
        size_t pos = 0;
        while (pos <= got.size()) {
            size_t e = got.find("\r\n", pos);
            if (e == std::string::npos)
                e = got.size();
            EXPECT_LE(e - pos, 76u) << c.name;
            pos = e + 2;
        }
    }
}

TEST(EmlEncoders, NormalizedLineEndsAndNuls) {
    struct Case {
        std::string in, nul, want;
    };
    const Case cases[] = {
        {"", "?", ""},
        {"a\rb\nc\r\nd", "?", "a\r\nb\r\nc\r\nd"},
        {"\r\r\n\n", "?", "\r\n\r\n\r\n"},
        {"\n\r", "?", "\r\n\r\n"},
        {std::string("a\0b\0\0", 5), "?", "a?b"},
        {std::string("\0a", 2), "", "a"},
        {std::string("\0\0", 2), "?", ""},
        {"\x0B\x0C\x0E" + std::string(100, 'x') + "\r", "?", "\x0B\x0C\x0E" + std::string(100, 'x') + "\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eml::normalizeText(c.in, c.nul), c.want) << c.in;
}

TEST(EmlEncoders, TransferEncodingChoice) {
    using eml::TransferEncoding;
    struct Case {
        std::string name, text;
        TransferEncoding want;
    };
    const Case cases[] = {
        {"plain", "hello\r\n", TransferEncoding::SevenBit},
        {"998 line", std::string(998, 'a') + "\r\n", TransferEncoding::QuotedPrintable},
        {"997 line", std::string(997, 'a') + "\r\n", TransferEncoding::SevenBit},
        {"998 line without cr", std::string(998, 'a') + "\n", TransferEncoding::SevenBit},
        {"long last line", "a\n" + std::string(999, 'b'), TransferEncoding::QuotedPrintable},
        {"tab", "a\tb\r\n", TransferEncoding::SevenBit},
        {"control", "a\x01", TransferEncoding::QuotedPrintable},
        {"del", "a\x7F", TransferEncoding::QuotedPrintable},
        {"boundary prefix", "x=_y", TransferEncoding::QuotedPrintable},
        {"some high", "abcdefghijkl\xC3\xA9", TransferEncoding::QuotedPrintable},
        {"mostly high", "\xD0\x9F\xD1\x80\xD0\xB8", TransferEncoding::Base64},
        {"one in six high", "abcde\x80", TransferEncoding::QuotedPrintable},
        {"over one in six", "abcd\x80", TransferEncoding::Base64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eml::chooseEncoding(c.text), c.want) << c.name;
}

std::string refNormalizeText(std::string_view text, std::string_view nul) {
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            out += nul;
        } else if (text[i] == '\r' || text[i] == '\n') {
            out += "\r\n";
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A line end or NUL at every offset around the widths a vector search steps by, with bytes
// just above and below them as neighbours.
TEST(EmlEncoders, NormalizedTextAtEveryOffset) {
    const std::vector<std::string> needles = {"\r",          "\n", "\r\n", "\n\r", std::string(1, '\0'),
                                              "\x0E\x0C\x01"};
    for (size_t len : {1, 15, 16, 17, 31, 32, 33, 50}) {
        for (const std::string& needle : needles) {
            for (size_t at = 0; at + needle.size() <= len; ++at) {
                std::string text(len, '\xFF');
                text.replace(at, needle.size(), needle);
                EXPECT_EQ(eml::normalizeText(text, "?"), refNormalizeText(text, "?"))
                    << "length " << len << ", byte " << int(needle[0]) << " at " << at;
            }
        }
    }
    const std::string mixed = bytesOf(5000, 99);
    EXPECT_EQ(eml::normalizeText(mixed, "[nul]"), refNormalizeText(mixed, "[nul]"));
}

eml::TransferEncoding refChooseEncoding(std::string_view text) {
    size_t high = 0, line = 0, longest = 0;
    bool controls = false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        high += c >= 0x80;
        controls = controls || c == 0x7F || (c < 0x20 && c != '\r' && c != '\n' && c != '\t');
        line = c == '\n' ? 0 : line + 1;
        longest = std::max(longest, line);
    }
    if (high == 0 && !controls && longest <= eml::kMaxLine && text.find("=_") == text.npos)
        return eml::TransferEncoding::SevenBit;
    return high * 6 > text.size() ? eml::TransferEncoding::Base64 : eml::TransferEncoding::QuotedPrintable;
}

// One deciding byte (or the "=_" pair) at every offset of texts around the widths a vector scan
// steps by, including a pair split across two steps and more high bytes than one byte lane
// can count.
TEST(EmlEncoders, TransferEncodingChoiceAtEveryOffset) {
    const std::vector<std::string> needles = {"\x80", "\xFF", "\x01", "\x1F", "\x7F", "\x0B",
                                              "\r",   "\t",   "\n",   "=_",   "=",    "_"};
    for (size_t len : {1, 15, 16, 17, 31, 32, 33, 48, 64, 65, 100}) {
        for (const std::string& needle : needles) {
            for (size_t at = 0; at + needle.size() <= len; ++at) {
                std::string text(len, 'a');
                text.replace(at, needle.size(), needle);
                EXPECT_EQ(eml::chooseEncoding(text), refChooseEncoding(text))
                    << "length " << len << ", byte " << int(static_cast<unsigned char>(needle[0])) << " at "
                    << at;
            }
        }
    }
    // 4096 high bytes in a row, one byte over the one-in-six line: a count that wrapped in any
    // lane would fall short of it.
    const std::string run = std::string(4096, '\xFF') + std::string(5 * 4096 - 1, 'a');
    EXPECT_EQ(eml::chooseEncoding(run), eml::TransferEncoding::Base64);
    for (size_t len : {4095, 4096, 4097, 4080 * 2 + 17, 20000}) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            std::string text = bytesOf(len, seed * 31 + uint32_t(len));
            EXPECT_EQ(eml::chooseEncoding(text), refChooseEncoding(text)) << "random, length " << len;
            // Mostly ASCII with a share of high bytes near the one-in-six line.
            for (size_t i = 0; i < text.size(); ++i)
                text[i] = (static_cast<unsigned char>(text[i]) % 6 == 0) ? text[i] | char(0x80) : 'x';
            EXPECT_EQ(eml::chooseEncoding(text), refChooseEncoding(text)) << "sparse high, length " << len;
        }
    }
}

bool refIsUtf8(std::string_view s) {
    for (const auto& c : eml::charset::codePoints(s))
        if (c.cp == 0xFFFD && c.length != 3)
            return false;
    return true;
}

TEST(EmlEncoders, Utf8ValidationAtEveryOffset) {
    const std::string sequences[] = {
        "\xC3\xA9",
        "\xEF\xBF\xBD",
        "\xF0\x9F\x98\x80",
        "\xF4\x8F\xBF\xBF", // valid
        "\xC0\x80",
        "\xC1\xBF",
        "\xE0\x9F\xBF",
        "\xED\xA0\x80", // overlong, surrogate
        "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\x80", // overlong, too big
        "\xC3",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xFF", // cut short
    };
    for (const auto& seq : sequences) {
        for (size_t before = 0; before < 18; ++before) {
            for (size_t after : {0, 1, 7, 8}) {
                const std::string s = std::string(before, 'a') + seq + std::string(after, 'b');
                EXPECT_EQ(eml::charset::isUtf8(s), refIsUtf8(s)) << before << " " << after;
                const std::string sanitized = eml::charset::sanitizeUtf8(s);
                EXPECT_TRUE(eml::charset::isUtf8(sanitized));
            }
        }
    }
    std::mt19937 rng(11);
    for (int n = 0; n < 2000; ++n) {
        std::string s(rng() % 24, 'a');
        for (char& c : s)
            if (rng() % 4 == 0)
                c = char(0x80 + rng() % 0x80);
        EXPECT_EQ(eml::charset::isUtf8(s), refIsUtf8(s));
    }
}

TEST(EmlEncoders, HeaderTextKeepsWellFormedCharactersAndReplacesTheRest) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\r\nb\tc\x7F", "a  b c "},
        {"\xC2\x85 next line", "  next line"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept"},
        {"bad \xC3 \xE2\x80\xA8", "bad \xEF\xBF\xBD  "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eml::headerSafe(c.in), c.want) << c.in;
}

TEST(EmlHtml, ScansIgnoreCaseAndStopAtTheEnd) {
    struct Case {
        std::string html;
        std::optional<std::string> charset;
        std::set<std::string> cids;
    };
    const Case cases[] = {
        {"<META CHARSET=\"koi8-r\"><img src=\"CID:Img1\">", "koi8-r", {"Img1", "img1"}},
        {"<mEtA http-equiv=x content=\"text/html; ChArSeT=windows-1251\">", "windows-1251", {}},
        {"cid:a cId:b CID:", std::nullopt, {"a", "b"}},
        {"<met", std::nullopt, {}},
        {"<meta", std::nullopt, {}},
        {"x<<meta charset=utf-8>", "utf-8", {}},
        {"ccid:x", std::nullopt, {"x"}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eml::htmlMetaCharset(c.html), c.charset) << c.html;
        EXPECT_EQ(eml::htmlCidReferences(c.html), c.cids) << c.html;
    }
    EXPECT_EQ(eml::declareUtf8("<HTML><HEAD><TITLE>t</TITLE></HEAD>"),
              "<HTML><HEAD><meta http-equiv=\"Content-Type\" content=\"text/html; "
              "charset=utf-8\"><TITLE>t</TITLE></HEAD>");
    EXPECT_EQ(eml::declareUtf8("<Meta Charset='Big5'>"), "<Meta Charset='utf-8'>");
}

TEST(EmlHtml, ScansFindTheirWordAtEveryOffset) {
    // Words are searched many positions a step: one must be found wherever it starts, after bytes
    // that begin like it, and near misses must not pass.
    for (size_t at = 0; at < 40; ++at) {
        std::string before;
        for (size_t k = 0; k < at; ++k)
            before += "cCi"[k % 3];
        const std::string after(33 - at % 17, 'C');
        EXPECT_EQ(eml::htmlCidReferences(before + " CiD:x " + after), (std::set<std::string>{"x"})) << at;
        EXPECT_EQ(eml::htmlCidReferences(before + " ci:d cIx: cid" + after), std::set<std::string>{}) << at;
        EXPECT_EQ(eml::htmlCidReferences(before + "cid:y"), (std::set<std::string>{"y"})) << at; // at the end
    }
}

} // namespace

// Dates as the Date header and the calendar parts write them, in zones east and west of UTC with
// minutes in their offsets, from the first year the writer accepts to the last before Outlook's
// "none" date.
TEST(EmlDates, FixedWidthFieldsInEveryZone) {
    // FILETIME: 100 ns ticks since 1601-01-01 UTC.
    const auto fileTime = [](int64_t unixSeconds) {
        return uint64_t(unixSeconds + 11644473600LL) * 10000000ULL;
    };
    const char* const saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    struct Case {
        const char* tz;
        int64_t unix;
        const char* date;
        const char* utcBasic;
    } cases[] = {
        {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000", "19700101T000000Z"},
        {"NST+3:30", 1704164645, "Mon, 01 Jan 2024 23:34:05 -0330", "20240102T030405Z"},
        {"NPT-5:45", 1704164645, "Tue, 02 Jan 2024 08:49:05 +0545", "20240102T030405Z"},
        {"UTC0", -2208988800LL, "Mon, 01 Jan 1900 00:00:00 +0000", "19000101T000000Z"},
        {"UTC0", 79870665599LL, "Fri, 31 Dec 4500 23:59:59 +0000", "45001231T235959Z"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(eml::formatDate(fileTime(c.unix)).value_or("none"), c.date) << c.tz << " " << c.unix;
        EXPECT_EQ(eml::formatUtcBasic(fileTime(c.unix)).value_or("none"), c.utcBasic) << c.unix;
    }
    setenv("TZ", "UTC0", 1);
    EXPECT_FALSE(eml::formatDate(fileTime(79870665600LL))) << "Outlook's none date (4501) is no date";
    if (saved)
        setenv("TZ", before.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
