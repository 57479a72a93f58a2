/*
 * Turns an RTF message body into UTF-8 text: the wrapped HTML or plain text where the RTF
 * encapsulates one, otherwise the text of the RTF itself. interpretRtf() first detects the kind
 * from the header words, because the kind decides what is emitted, and then walks the input once,
 * saving the state at each opening brace and restoring it at the closing one. Bytes in a code page
 * gather in a buffer and are decoded together, so whatever writes straight to the output has to
 * flush that buffer first. rtfKind() runs the detection alone.
 */
#include "eml/rtfbody.h"

#include "eml/charset.h"
#include "pst/bytes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace eml {
namespace {

// Where a group's text goes: Normal is body text, Skip is dropped, HtmlTag is original markup that
// is emitted even inside an \htmlrtf region, and FontTable only feeds the font map.
enum class Dest { Normal, Skip, HtmlTag, FontTable };

// Copied at "{" and restored at "}", so a change made inside a group ends with it. Settings that
// must outlive a group, such as the ANSI page, are members of Interpreter instead.
struct State {
    Dest dest = Dest::Normal;
    // Set between \htmlrtf and \htmlrtf0, where the text exists only for RTF readers and would
    // repeat what the HTML already says.
    bool htmlrtf = false;
    // -1 until a \f is seen; currentPage() then falls back to the default font.
    int font = -1;
    int uc = 1;
    int defining = -1; // font number being defined inside the font table
};

constexpr uint32_t kSymbolPage = 2; // \fcharset2: bytes are glyph numbers

// Maps the charset number of \fcharset to a code page. Charset 1 means the default, so like an
// unknown number it gives the document's ANSI page; 204, for example, gives 1251.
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

// NUL ends a run too: it is never text (stores pad decompressed RTF with it), and is dropped.
constexpr bool endsTextRun(char c) {
    return c == '\\' || c == '{' || c == '}' || c == '\r' || c == '\n' || c == '\0';
}

// The end of the text run that starts at `i`: the next backslash, brace, line end or NUL. Text is
// most of an RTF body's bytes, so it is searched sixteen bytes a step (SSE2 is part of every x86-64).
size_t textRunEnd(std::string_view in, size_t i) {
    const size_t n = in.size();
#if defined(__SSE2__)
    // Stops while a full block still fits, so the load never reads past the view; the loop at the
    // end takes the remaining bytes. The characters compared here must stay the same set as in
    // endsTextRun(), or the two loops would end runs differently.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
        const __m128i braces = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('{')),
                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('}')));
        const __m128i lines = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
        const __m128i stops =
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_setzero_si128()));
        const __m128i hit = _mm_or_si128(_mm_or_si128(braces, lines), stops);
        // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: 0x0120 has
        // bits 5 and 8 set and gives i + 5. A zero mask must not reach __builtin_ctz, whose result
        // is then undefined.
        if (const int mask = _mm_movemask_epi8(hit))
            return i + size_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    // Finishes the last fifteen bytes or fewer, or does the whole search where SSE2 is absent.
    while (i < n && !endsTextRun(in[i]))
        ++i;
    return i;
}

// The control words the interpreter acts on, and the destinations it skips. A word is looked up
// once, in a table hashed at compile time: comparing it with each name in turn was a tenth of
// the interpreter's time.
enum class Word : uint8_t {
    // Other is a word without an entry in the table; Skipped is shared by the destinations that
    // are dropped whole, since nothing needs to tell them apart.
    Other, Skipped, Bin, Htmltag, Fonttbl, Pntext, Listtext, U, F, Fcharset, Cpg, Ansicpg, Deff, Uc,
    Htmlrtf, Par, Line, Row, Tab, Cell, Lquote, Rquote, Ldblquote, Rdblquote, Bullet, Endash, Emdash,
    Emspace, Enspace
};

// An empty name marks a free slot in kWordTable.
struct NamedWord {
    std::string_view name;
    Word word = Word::Other;
};

constexpr NamedWord kWords[] = {
    {"bin", Word::Bin}, {"htmltag", Word::Htmltag}, {"fonttbl", Word::Fonttbl}, {"pntext", Word::Pntext},
    {"listtext", Word::Listtext}, {"u", Word::U}, {"f", Word::F}, {"fcharset", Word::Fcharset},
    {"cpg", Word::Cpg}, {"ansicpg", Word::Ansicpg}, {"deff", Word::Deff}, {"uc", Word::Uc},
    {"htmlrtf", Word::Htmlrtf}, {"par", Word::Par}, {"line", Word::Line}, {"row", Word::Row},
    {"tab", Word::Tab}, {"cell", Word::Cell}, {"lquote", Word::Lquote}, {"rquote", Word::Rquote},
    {"ldblquote", Word::Ldblquote}, {"rdblquote", Word::Rdblquote}, {"bullet", Word::Bullet},
    {"endash", Word::Endash}, {"emdash", Word::Emdash}, {"emspace", Word::Emspace},
    {"enspace", Word::Enspace},
    // Destinations whose text is not the body's (fonttbl has its own entry above).
    {"colortbl", Word::Skipped}, {"stylesheet", Word::Skipped}, {"info", Word::Skipped},
    {"pict", Word::Skipped}, {"object", Word::Skipped}, {"header", Word::Skipped},
    {"headerl", Word::Skipped}, {"headerr", Word::Skipped}, {"headerf", Word::Skipped},
    {"footer", Word::Skipped}, {"footerl", Word::Skipped}, {"footerr", Word::Skipped},
    {"footerf", Word::Skipped}, {"fldinst", Word::Skipped}, {"listtable", Word::Skipped},
    {"listoverridetable", Word::Skipped}, {"revtbl", Word::Skipped}, {"rsidtbl", Word::Skipped},
    {"generator", Word::Skipped}, {"xmlnstbl", Word::Skipped}, {"themedata", Word::Skipped},
    {"colorschememapping", Word::Skipped}, {"latentstyles", Word::Skipped}, {"datastore", Word::Skipped},
    {"filetbl", Word::Skipped}, {"pgdsctbl", Word::Skipped}, {"footnote", Word::Skipped},
    {"objdata", Word::Skipped}, {"nonshppict", Word::Skipped}, {"shppict", Word::Skipped},
    {"bkmkstart", Word::Skipped}, {"bkmkend", Word::Skipped}, {"private", Word::Skipped},
    {"annotation", Word::Skipped}, {"atnid", Word::Skipped}, {"atnauthor", Word::Skipped},
    {"comment", Word::Skipped}, {"template", Word::Skipped}, {"userprops", Word::Skipped},
    {"docvar", Word::Skipped}, {"mhtmltag", Word::Skipped}, {"pn", Word::Skipped},
    {"pnseclvl", Word::Skipped}, {"pntxta", Word::Skipped}, {"pntxtb", Word::Skipped},
    {"listpicture", Word::Skipped}};

// FNV-1a, taken a letter at a time as the word is read.
constexpr uint64_t kHashStart = 0xcbf29ce484222325ull;
constexpr uint64_t hashStep(uint64_t h, char c) {
    return (h ^ uint8_t(c)) * 0x100000001b3ull;
}
// Has to give the same value as the letter-by-letter hashing in walk(), or lookUp() would start at
// the wrong slot.
constexpr uint64_t wordHash(std::string_view w) {
    uint64_t h = kHashStart;
    for (char c : w)
        h = hashStep(h, c);
    return h;
}

// Being a power of two lets a mask replace the division when a hash is reduced to a slot.
constexpr size_t kWordSlots = 256; // a power of two, well above the names' count
// Keeps the table under half full: the probing is short, and there is always a free slot to end
// the search for an unknown word.
static_assert(std::size(kWords) < kWordSlots / 2);
constexpr bool distinctWords() { // a name given twice would only ever find its first entry
    for (size_t i = 0; i < std::size(kWords); ++i)
        for (size_t j = i + 1; j < std::size(kWords); ++j)
            if (kWords[i].name == kWords[j].name)
                return false;
    return true;
}
static_assert(distinctWords());

constexpr auto kWordTable = [] {
    std::array<NamedWord, kWordSlots> table{};
    for (const NamedWord& w : kWords) {
        // Linear probing: a taken slot passes the word on to the next, and the mask wraps slot 255
        // round to 0. lookUp() has to follow the same path.
        size_t i = wordHash(w.name) & (kWordSlots - 1);
        while (!table[i].name.empty())
            i = (i + 1) & (kWordSlots - 1);
        table[i] = w;
    }
    return table;
}();

// `hash`: wordHash(w).
Word lookUp(std::string_view w, uint64_t hash) {
    // Needs no bound, as the free slots guaranteed above end the search. The names are compared
    // because different words can share a slot.
    for (size_t i = hash & (kWordSlots - 1);; i = (i + 1) & (kWordSlots - 1)) {
        const NamedWord& slot = kWordTable[i];
        if (slot.name.empty())
            return Word::Other;
        if (slot.name == w)
            return slot.word;
    }
}

// Good for one run() only, which moves the output away and leaves the state where the walk ended.
// It keeps a view, so the input must outlive it.
class Interpreter {
public:
    explicit Interpreter(std::string_view in) : in_(in) {}

    RtfContent run() {
        RtfContent result;
        if (!in_.starts_with("{\\rtf"))
            return result;
        // Has to precede the walk: emitting(), destination() and the table words all depend on the
        // kind.
        kind_ = detect();
        result.kind = kind_;
        walk();
        // The walk can stop in the middle of a document that is cut short, with bytes still
        // waiting to be decoded.
        flush();
        result.text = std::move(out_);
        return result;
    }

    // \fromhtml1 / \fromtext count only among the header's top-level words, before body text,
    // \pard or the first htmltag group.
    RtfKind detect() const {
        // Starts behind the opening brace that both callers have checked, hence depth 1.
        size_t i = 1;
        int depth = 1;
        // The answer lies in the header, so the search is bounded even if no body text turns up.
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
                // Words in nested groups, such as the font table, say nothing about the document's
                // kind.
                if (depth == 1) {
                    if (word == "fromhtml" && param == "1")
                        return RtfKind::Html;
                    if (word == "fromtext")
                        return RtfKind::Text;
                    if (word == "pard")
                        break;
                }
            } else if (c == '\\') {
                // Steps over a control symbol. For \'e9 this leaves "e9", which at depth 1 ends
                // the search as body text.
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
    // Markup in an htmltag group is in the ANSI page whatever font is current. Elsewhere the
    // selected font decides; the default font stands in only if none was selected, so a selected
    // font that is not in the table gives the ANSI page.
    uint32_t currentPage() const {
        if (state_.dest == Dest::HtmlTag)
            return ansi_;
        if (auto it = fonts_.find(state_.font); it != fonts_.end())
            return it->second;
        if (auto it = fonts_.find(deff_); it != fonts_.end() && state_.font < 0)
            return it->second;
        return ansi_;
    }

    // The \htmlrtf switch matters only for encapsulated HTML; the other kinds emit all text of a
    // Normal group.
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
            // Glyph numbers have no code page, so they go to the private use area: byte 0xB7
            // becomes U+F0B7.
            for (char b : bytes_)
                charset::appendUtf8(out_, 0xF000 + static_cast<unsigned char>(b));
        } else {
            // asciiAsIs() must test this same chain, since it promises the result this decoding
            // would have had.
            const uint32_t chain[] = {bytesPage_, ansi_, 1252};
            charset::appendDecodedChain(out_, bytes_, chain);
        }
        bytes_.clear();
    }

    void byte(char b) {
        if (b == '\0') {
            // Not text, though it stands in for the fallback of a \u as any escaped byte would.
            if (skip_ > 0)
                --skip_;
            return;
        }
        // Joins the same buffer as plain text, so that a character split over several escapes is
        // decoded whole: \'82\'a0 in page 932 is one character.
        bytes(std::string_view(&b, 1));
    }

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
        // The buffer holds bytes of a single page, so a font change that brings another page ends
        // it.
        if (!bytes_.empty() && page != bytesPage_)
            flush();
        // ASCII with nothing pending before it is its own text: most of a body's bytes come this
        // way, and gathering them to be decoded with the bytes after them only copied them twice.
        if (bytes_.empty() && asciiAsIs(page) && charset::allAscii(run)) {
            out_ += run;
            return;
        }
        bytesPage_ = page;
        bytes_ += run;
    }

    // Whether ASCII text of `page` reads as itself whatever follows it (see flush()).
    bool asciiAsIs(uint32_t page) {
        // The answer is kept for the last pair of pages, because it is asked for with nearly every
        // run while the pages seldom change.
        if (page != asciiPage_ || ansi_ != asciiAnsi_) {
            const uint32_t chain[] = {page, ansi_, 1252};
            asciiPage_ = page;
            asciiAnsi_ = ansi_;
            asciiAsIs_ = page != kSymbolPage && charset::keepsAscii(chain);
        }
        return asciiAsIs_;
    }

    void codePoint(uint32_t cp) {
        if (cp == 0 || !emitting())
            return;
        // Pending bytes come earlier in the document and must reach the output before this
        // character.
        flush();
        if (highSurrogate_ != 0) {
            uint32_t hi = highSurrogate_;
            highSurrogate_ = 0;
            if (cp >= 0xDC00 && cp < 0xE000) {
                charset::appendUtf8(out_, 0x10000 + ((hi - 0xD800) << 10) + (cp - 0xDC00));
                return;
            }
            // The held half did not get its partner; it becomes a replacement character and the
            // new one is then handled normally.
            charset::appendUtf8(out_, 0xFFFD);
        }
        if (cp >= 0xD800 && cp < 0xDC00) {
            highSurrogate_ = cp;
            return;
        }
        charset::appendUtf8(out_, cp);
    }

    // For fixed output that needs no decoding, such as line ends and tabs. The flush keeps it
    // behind the text that precedes it.
    void text(std::string_view s) {
        for (char c : s) {
            if (!emitting())
                return;
            flush();
            out_ += c;
        }
    }

    void controlWord(Word w, bool hasParam, long param) {
        if (w != Word::U)
            skip_ = 0;
        if (state_.dest == Dest::FontTable) {
            if (w == Word::F && hasParam) {
                state_.defining = int(param);
                // A font starts with the ANSI page until \fcharset or \cpg says otherwise:
                // \f1\fcharset204 makes font 1 page 1251. Both apply to the font named by the last
                // \f, which is why a number must have been seen.
                fonts_[state_.defining] = ansi_;
            } else if (w == Word::Fcharset && state_.defining >= 0) {
                fonts_[state_.defining] = pageForCharset(param, ansi_);
            } else if (w == Word::Cpg && state_.defining >= 0 && charset::isTextCodePage(uint32_t(param))) {
                fonts_[state_.defining] = uint32_t(param);
            }
            return;
        }
        switch (w) {
        case Word::Ansicpg:
            if (hasParam && charset::isTextCodePage(uint32_t(param)))
                ansi_ = uint32_t(param);
            break;
        case Word::Deff:
            if (hasParam)
                deff_ = int(param);
            break;
        case Word::F:
            if (hasParam)
                state_.font = int(param);
            break;
        case Word::Uc:
            // A count outside 0 to 15 is ignored and the previous one stays in force, so a bad
            // value cannot swallow a long stretch of text.
            if (hasParam && param >= 0 && param < 16)
                state_.uc = int(param);
            break;
        case Word::Htmlrtf:
            // Both \htmlrtf and \htmlrtf1 switch it on; \htmlrtf0 switches it off.
            state_.htmlrtf = !hasParam || param != 0;
            break;
        case Word::U:
            if (hasParam) {
                // The parameter is a signed 16-bit number: -10179 stands for 55357, which is
                // 0xD83D.
                long v = param < 0 ? param + 65536 : param;
                codePoint(uint32_t(v & 0xFFFF));
                // Set even if the character itself was suppressed, as its fallback has to go
                // either way.
                skip_ = state_.uc;
            }
            break;
        case Word::Row:
            // Rows and cells become line ends and tabs only in native RTF; \par, \line and \tab
            // count in every kind.
            if (kind_ == RtfKind::Native)
                text("\r\n");
            break;
        case Word::Par:
        case Word::Line:
            text("\r\n");
            break;
        case Word::Cell:
            if (kind_ == RtfKind::Native)
                text("\t");
            break;
        case Word::Tab:
            text("\t");
            break;
        case Word::Lquote:
            codePoint(0x2018);
            break;
        case Word::Rquote:
            codePoint(0x2019);
            break;
        case Word::Ldblquote:
            codePoint(0x201C);
            break;
        case Word::Rdblquote:
            codePoint(0x201D);
            break;
        case Word::Bullet:
            codePoint(0x2022);
            break;
        case Word::Endash:
            codePoint(0x2013);
            break;
        case Word::Emdash:
            codePoint(0x2014);
            break;
        case Word::Emspace:
        case Word::Enspace:
            text(" ");
            break;
        default:
            break;
        }
    }

    // Enters a group's destination from its first control word.
    void destination(Word w, bool starred) {
        if (w == Word::Htmltag) {
            // An htmltag group inside a skipped one stays skipped, and outside encapsulated HTML
            // its markup is not body text, so it is skipped as well.
            state_.dest = state_.dest == Dest::Skip ? Dest::Skip : Dest::HtmlTag;
            if (kind_ != RtfKind::Html)
                state_.dest = Dest::Skip;
        } else if (w == Word::Fonttbl) {
            state_.dest = Dest::FontTable;
        } else if (kind_ == RtfKind::Html && (w == Word::Pntext || w == Word::Listtext)) {
            // The list number or bullet as plain RTF renders it; the encapsulated HTML has its
            // own list markup, so the text would show twice.
            if (state_.dest != Dest::FontTable)
                state_.dest = Dest::Skip;
        } else if (starred || w == Word::Skipped) {
            // A starred group is one that readers may ignore if they do not know it. Inside the
            // font table the destination stays, so that a nested group there keeps being read for
            // font data.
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
                // Every open brace costs a saved State, so the depth is bounded.
                if (stack.size() > 4096)
                    return; // nesting no real document has
                // Only a copy is saved; the new group goes on with the settings of its parent
                // until it changes them.
                stack.push_back(state_);
                groupStart = true;
                starred = false;
                ++i;
                continue;
            }
            if (c == '}') {
                // Done before the state is restored, so that bytes on both sides of the brace are
                // not decoded as one character.
                flush();
                skip_ = 0;
                if (stack.empty())
                    return;
                state_ = stack.back();
                stack.pop_back();
                // The document is one group: what follows its closing brace (the NUL padding of
                // a stored body, say) is not part of it.
                if (stack.empty())
                    return;
                groupStart = false;
                ++i;
                continue;
            }
            // Line ends in the source are layout, not text. groupStart is left alone, so a
            // destination word may stand on the line after its brace.
            if (c == '\r' || c == '\n' || c == '\0') {
                ++i;
                continue;
            }
            if (c != '\\') {
                groupStart = false;
                const size_t end = textRunEnd(in_, i + 1);
                // Text in the font table is font names. The text of a skipped group does go to
                // bytes(), which drops it.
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
                    // Counts only right behind the brace. groupStart stays set, because the word
                    // after \* is the one that names the destination.
                    starred = groupStart;
                    continue;
                }
                groupStart = false;
                skip_ = n == '\'' ? skip_ : 0;
                if (n == '\'') {
                    if (i + 2 > in_.size())
                        return;
                    // Both characters are consumed even if they are not hex digits, in which case
                    // nothing is emitted for them.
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
            const size_t stop = std::min(in_.size(), s + 32);
            uint64_t hash = kHashStart;
            // The hash is built while the word is being read, which saves a second pass over its
            // letters.
            while (i < stop && isAsciiLetter(in_[i]))
                hash = hashStep(hash, in_[i++]);
            const Word word = lookUp(in_.substr(s, i - s), hash);
            bool hasParam = false, negative = false;
            long param = 0;
            if (i < in_.size() && in_[i] == '-') {
                negative = true;
                ++i;
            }
            size_t digits = 0;
            while (i < in_.size() && isdigit(static_cast<unsigned char>(in_[i]))) {
                // Digits beyond the tenth are consumed but no longer added, which bounds the value
                // for an endless row of digits.
                if (digits++ < 10)
                    param = param * 10 + (in_[i] - '0');
                hasParam = true;
                ++i;
            }
            if (negative)
                param = -param;
            // One space after a word is its delimiter and belongs to it; a second space is text.
            if (i < in_.size() && in_[i] == ' ')
                ++i;
            if (word == Word::Bin) {
                flush();
                // The binary data may contain braces and backslashes, so it is stepped over by its
                // length and never parsed. A missing or negative length skips nothing.
                size_t n2 = hasParam && param > 0 ? size_t(param) : 0;
                // Compared with what is left rather than added first, so that a huge length cannot
                // wrap around: with 20 bytes left, a length of 50 goes to the end.
                i = n2 > in_.size() - i ? in_.size() : i + n2;
                groupStart = false;
                continue;
            }
            // Only the first word of a group can choose its destination; the same word later in
            // the group leaves it unchanged.
            if (groupStart)
                destination(word, starred);
            groupStart = false;
            if (word == Word::Htmltag || word == Word::Fonttbl)
                continue;
            // Words in a skipped group must not touch the settings that outlive it, such as the
            // ANSI page or the default font.
            if (state_.dest == Dest::Skip)
                continue;
            controlWord(word, hasParam, param);
        }
    }

    std::string_view in_;
    RtfKind kind_ = RtfKind::Native;
    State state_;
    // Used until \ansicpg names another page; fonts already entered in the table keep the page
    // they were given.
    uint32_t ansi_ = 1252;
    int deff_ = 0;
    // Font number to code page, filled in by the font table and read by currentPage().
    std::map<int, uint32_t> fonts_;
    std::string out_;
    // Text not yet decoded, all of it in bytesPage_.
    std::string bytes_;
    uint32_t bytesPage_ = 1252;
    uint32_t asciiPage_ = 0, asciiAnsi_ = 0; // the page and ANSI page asciiAsIs_ was found for
    bool asciiAsIs_ = false;
    // The first half of a surrogate pair waiting for its second, or 0.
    uint32_t highSurrogate_ = 0;
    int skip_ = 0;
};

} // namespace

// Input that does not start as RTF gives an RtfContent left at its defaults.
RtfContent interpretRtf(std::string_view rtf) {
    return Interpreter(rtf).run();
}

// No value means the input is not RTF at all; Native means it is RTF that wraps neither HTML nor
// plain text.
std::optional<RtfKind> rtfKind(std::string_view rtf) {
    if (!rtf.starts_with("{\\rtf"))
        return std::nullopt;
    return Interpreter(rtf).detect();
}

} // namespace eml
