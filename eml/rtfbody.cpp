#include "eml/rtfbody.h"

#include "eml/charset.h"
#include "pst/bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eml {
namespace {

enum class Dest { Normal, Skip, HtmlTag, FontTable };

struct State {
    Dest dest = Dest::Normal;
    bool htmlrtf = false;
    int font = -1;
    int uc = 1;
    int defining = -1; // font number being defined inside the font table
};

constexpr uint32_t kSymbolPage = 2; // \fcharset2: bytes are glyph numbers

uint32_t pageForCharset(long charset, uint32_t ansi) {
    switch (charset) {
    case 0:
        return 1252;
    case 1:
        return ansi;
    case 2:
        return kSymbolPage;
    case 77:
        return 10000;
    case 128:
        return 932;
    case 129:
        return 949;
    case 130:
        return 1361;
    case 134:
        return 936;
    case 136:
        return 950;
    case 161:
        return 1253;
    case 162:
        return 1254;
    case 163:
        return 1258;
    case 177:
        return 1255;
    case 178:
        return 1256;
    case 186:
        return 1257;
    case 204:
        return 1251;
    case 222:
        return 874;
    case 238:
        return 1250;
    case 255:
        return 437;
    default:
        return ansi;
    }
}

// The C library's isalpha() is a call per byte and depends on the locale; RTF words are ASCII.
constexpr bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool endsTextRun(char c) {
    return c == '\\' || c == '{' || c == '}' || c == '\r' || c == '\n';
}

// The end of the text run that starts at `i`: the next backslash, brace or line end. Text is most
// of an RTF body's bytes, so it is searched sixteen bytes a step (SSE2 is part of every x86-64).
size_t textRunEnd(std::string_view in, size_t i) {
    const size_t n = in.size();
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
        const __m128i braces = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('{')),
                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('}')));
        const __m128i lines = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(braces, lines), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        if (const int mask = _mm_movemask_epi8(hit))
            return i + size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    while (i < n && !endsTextRun(in[i]))
        ++i;
    return i;
}

bool isSkippedDestination(std::string_view w) {
    static constexpr std::string_view names[] = {"fonttbl",
                                  "colortbl",
                                  "stylesheet",
                                  "info",
                                  "pict",
                                  "object",
                                  "header",
                                  "headerl",
                                  "headerr",
                                  "headerf",
                                  "footer",
                                  "footerl",
                                  "footerr",
                                  "footerf",
                                  "fldinst",
                                  "listtable",
                                  "listoverridetable",
                                  "revtbl",
                                  "rsidtbl",
                                  "generator",
                                  "xmlnstbl",
                                  "themedata",
                                  "colorschememapping",
                                  "latentstyles",
                                  "datastore",
                                  "filetbl",
                                  "pgdsctbl",
                                  "footnote",
                                  "objdata",
                                  "nonshppict",
                                  "shppict",
                                  "bkmkstart",
                                  "bkmkend",
                                  "private",
                                  "annotation",
                                  "atnid",
                                  "atnauthor",
                                  "comment",
                                  "template",
                                  "userprops",
                                  "docvar",
                                  "mhtmltag",
                                  "pn",
                                  "pnseclvl",
                                  "pntxta",
                                  "pntxtb",
                                  "listpicture"};
    for (std::string_view n : names)
        if (w == n)
            return true;
    return false;
}

class Interpreter {
public:
    explicit Interpreter(std::string_view in) : in_(in) {}

    RtfContent run() {
        RtfContent result;
        if (!in_.starts_with("{\\rtf"))
            return result;
        kind_ = detect();
        result.kind = kind_;
        walk();
        flush();
        result.text = std::move(out_);
        return result;
    }

    // \fromhtml1 / \fromtext count only among the header's top-level words, before body text,
    // \pard or the first htmltag group.
    RtfKind detect() const {
        size_t i = 1;
        int depth = 1;
        while (i < in_.size() && i < 4096) {
            char c = in_[i];
            if (c == '{') {
                if (depth == 1 && in_.substr(i).starts_with("{\\*\\htmltag"))
                    break;
                ++depth;
                ++i;
            } else if (c == '}') {
                if (--depth == 0)
                    break;
                ++i;
            } else if (c == '\\' && i + 1 < in_.size() && isAsciiLetter(in_[i + 1])) {
                size_t s = ++i;
                while (i < in_.size() && isAsciiLetter(in_[i]))
                    ++i;
                std::string_view word = in_.substr(s, i - s);
                size_t p = i;
                if (p < in_.size() && in_[p] == '-')
                    ++p;
                while (p < in_.size() && isdigit(static_cast<unsigned char>(in_[p])))
                    ++p;
                std::string_view param = in_.substr(i, p - i);
                i = p;
                if (depth == 1) {
                    if (word == "fromhtml" && param == "1")
                        return RtfKind::Html;
                    if (word == "fromtext")
                        return RtfKind::Text;
                    if (word == "pard")
                        break;
                }
            } else if (c == '\\') {
                i += 2;
            } else if (depth == 1 && c != '\r' && c != '\n' && c != ' ') {
                break; // body text
            } else {
                ++i;
            }
        }
        return RtfKind::Native;
    }

private:
    uint32_t currentPage() const {
        if (state_.dest == Dest::HtmlTag)
            return ansi_;
        if (auto it = fonts_.find(state_.font); it != fonts_.end())
            return it->second;
        if (auto it = fonts_.find(deff_); it != fonts_.end() && state_.font < 0)
            return it->second;
        return ansi_;
    }

    bool emitting() const {
        if (state_.dest == Dest::HtmlTag)
            return true;
        if (state_.dest != Dest::Normal)
            return false;
        return kind_ != RtfKind::Html || !state_.htmlrtf;
    }

    void flush() {
        if (bytes_.empty())
            return;
        if (bytesPage_ == kSymbolPage) {
            for (char b : bytes_)
                charset::appendUtf8(out_, 0xF000 + static_cast<unsigned char>(b));
        } else {
            const uint32_t chain[] = {bytesPage_, ansi_, 1252};
            charset::appendDecodedChain(out_, bytes_, chain);
        }
        bytes_.clear();
    }

    void byte(char b) { bytes(std::string_view(&b, 1)); }

    // A run of text bytes with no control in between: the state that decides where they go
    // cannot change inside it, so it is looked up once per run, not once per byte.
    void bytes(std::string_view run) {
        if (skip_ > 0) {
            const size_t n = std::min(run.size(), size_t(skip_));
            skip_ -= int(n);
            run.remove_prefix(n);
            if (run.empty())
                return;
        }
        if (!emitting())
            return;
        uint32_t page = currentPage();
        if (!bytes_.empty() && page != bytesPage_)
            flush();
        bytesPage_ = page;
        bytes_ += run;
    }

    void codePoint(uint32_t cp) {
        if (!emitting())
            return;
        flush();
        if (highSurrogate_ != 0) {
            uint32_t hi = highSurrogate_;
            highSurrogate_ = 0;
            if (cp >= 0xDC00 && cp < 0xE000) {
                charset::appendUtf8(out_, 0x10000 + ((hi - 0xD800) << 10) + (cp - 0xDC00));
                return;
            }
            charset::appendUtf8(out_, 0xFFFD);
        }
        if (cp >= 0xD800 && cp < 0xDC00) {
            highSurrogate_ = cp;
            return;
        }
        charset::appendUtf8(out_, cp);
    }

    void text(std::string_view s) {
        for (char c : s) {
            if (!emitting())
                return;
            flush();
            out_ += c;
        }
    }

    void controlWord(std::string_view w, bool hasParam, long param) {
        if (w != "u")
            skip_ = 0;
        if (state_.dest == Dest::FontTable) {
            if (w == "f" && hasParam) {
                state_.defining = int(param);
                fonts_[state_.defining] = ansi_;
            } else if (w == "fcharset" && state_.defining >= 0) {
                fonts_[state_.defining] = pageForCharset(param, ansi_);
            } else if (w == "cpg" && state_.defining >= 0 && charset::isTextCodePage(uint32_t(param))) {
                fonts_[state_.defining] = uint32_t(param);
            }
            return;
        }
        if (w == "ansicpg" && hasParam && charset::isTextCodePage(uint32_t(param))) {
            ansi_ = uint32_t(param);
        } else if (w == "deff" && hasParam) {
            deff_ = int(param);
        } else if (w == "f" && hasParam) {
            state_.font = int(param);
        } else if (w == "uc" && hasParam && param >= 0 && param < 16) {
            state_.uc = int(param);
        } else if (w == "htmlrtf") {
            state_.htmlrtf = !hasParam || param != 0;
        } else if (w == "u" && hasParam) {
            long v = param < 0 ? param + 65536 : param;
            codePoint(uint32_t(v & 0xFFFF));
            skip_ = state_.uc;
        } else if (w == "par" || w == "line" || (w == "row" && kind_ == RtfKind::Native)) {
            text("\r\n");
        } else if (w == "tab" || (w == "cell" && kind_ == RtfKind::Native)) {
            text("\t");
        } else if (w == "lquote") {
            codePoint(0x2018);
        } else if (w == "rquote") {
            codePoint(0x2019);
        } else if (w == "ldblquote") {
            codePoint(0x201C);
        } else if (w == "rdblquote") {
            codePoint(0x201D);
        } else if (w == "bullet") {
            codePoint(0x2022);
        } else if (w == "endash") {
            codePoint(0x2013);
        } else if (w == "emdash") {
            codePoint(0x2014);
        } else if (w == "emspace" || w == "enspace") {
            text(" ");
        }
    }

    // Enters a group's destination from its first control word.
    void destination(std::string_view w, bool starred) {
        if (w == "htmltag") {
            state_.dest = state_.dest == Dest::Skip ? Dest::Skip : Dest::HtmlTag;
            if (kind_ != RtfKind::Html)
                state_.dest = Dest::Skip;
        } else if (w == "fonttbl") {
            state_.dest = Dest::FontTable;
        } else if (kind_ == RtfKind::Html && (w == "pntext" || w == "listtext")) {
            // The list number or bullet as plain RTF renders it; the encapsulated HTML has its
            // own list markup, so the text would show twice.
            if (state_.dest != Dest::FontTable)
                state_.dest = Dest::Skip;
        } else if (starred || isSkippedDestination(w)) {
            if (state_.dest != Dest::FontTable)
                state_.dest = Dest::Skip;
        }
    }

    void walk() {
        std::vector<State> stack;
        bool groupStart = false, starred = false;
        size_t i = 0;
        while (i < in_.size()) {
            const char c = in_[i];
            if (c == '{') {
                if (stack.size() > 4096)
                    return; // nesting no real document has
                stack.push_back(state_);
                groupStart = true;
                starred = false;
                ++i;
                continue;
            }
            if (c == '}') {
                flush();
                skip_ = 0;
                if (stack.empty())
                    return;
                state_ = stack.back();
                stack.pop_back();
                groupStart = false;
                ++i;
                continue;
            }
            if (c == '\r' || c == '\n') {
                ++i;
                continue;
            }
            if (c != '\\') {
                groupStart = false;
                const size_t end = textRunEnd(in_, i + 1);
                if (state_.dest != Dest::FontTable)
                    bytes(in_.substr(i, end - i));
                i = end;
                continue;
            }
            // Control symbol or word.
            if (i + 1 >= in_.size())
                return;
            const char n = in_[i + 1];
            if (!isAsciiLetter(n)) {
                i += 2;
                if (n == '*') {
                    starred = groupStart;
                    continue;
                }
                groupStart = false;
                skip_ = n == '\'' ? skip_ : 0;
                if (n == '\'') {
                    if (i + 2 > in_.size())
                        return;
                    const int hi = pst::hexDigit(in_[i]), lo = pst::hexDigit(in_[i + 1]);
                    i += 2;
                    if (hi >= 0 && lo >= 0)
                        byte(char(hi * 16 + lo));
                } else if (n == '{' || n == '}' || n == '\\') {
                    byte(n);
                } else if (n == '~') {
                    codePoint(0xA0);
                } else if (n == '_') {
                    codePoint(0x2011);
                } else if (n == '-') {
                    codePoint(0xAD);
                } else if (n == '\r' || n == '\n') {
                    text("\r\n"); // "\<newline>" is \par
                } else if (n == '\t') {
                    text("\t");
                }
                continue;
            }
            size_t s = ++i;
            while (i < in_.size() && i - s < 32 && isAsciiLetter(in_[i]))
                ++i;
            std::string_view word = in_.substr(s, i - s);
            bool hasParam = false, negative = false;
            long param = 0;
            if (i < in_.size() && in_[i] == '-') {
                negative = true;
                ++i;
            }
            size_t digits = 0;
            while (i < in_.size() && isdigit(static_cast<unsigned char>(in_[i]))) {
                if (digits++ < 10)
                    param = param * 10 + (in_[i] - '0');
                hasParam = true;
                ++i;
            }
            if (negative)
                param = -param;
            if (i < in_.size() && in_[i] == ' ')
                ++i;
            if (word == "bin") {
                flush();
                size_t n2 = hasParam && param > 0 ? size_t(param) : 0;
                i = n2 > in_.size() - i ? in_.size() : i + n2;
                groupStart = false;
                continue;
            }
            if (groupStart)
                destination(word, starred);
            groupStart = false;
            if (word == "htmltag" || word == "fonttbl")
                continue;
            if (state_.dest == Dest::Skip)
                continue;
            controlWord(word, hasParam, param);
        }
    }

    std::string_view in_;
    RtfKind kind_ = RtfKind::Native;
    State state_;
    uint32_t ansi_ = 1252;
    int deff_ = 0;
    std::map<int, uint32_t> fonts_;
    std::string out_;
    std::string bytes_;
    uint32_t bytesPage_ = 1252;
    uint32_t highSurrogate_ = 0;
    int skip_ = 0;
};

} // namespace

RtfContent interpretRtf(std::string_view rtf) {
    return Interpreter(rtf).run();
}

std::optional<RtfKind> rtfKind(std::string_view rtf) {
    if (!rtf.starts_with("{\\rtf"))
        return std::nullopt;
    return Interpreter(rtf).detect();
}

} // namespace eml
