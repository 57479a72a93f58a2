#include "eml/writer.h"

#include "eml/charset.h"
#include "eml/html.h"
#include "eml/item.h"
#include "eml/mime.h"
#include "eml/rtfbody.h"
#include "pst/entryid.h"
#include "pst/rtf/lzfu.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <set>

namespace eml {
namespace {

using detail::Item;
using detail::ItemKind;
using detail::Mailbox;
using pst::Result;

// Property ids the shared model does not name.
constexpr uint16_t kExpiryTime = 0x0015;
constexpr uint16_t kReadReceiptRequested = 0x0029;
constexpr uint16_t kSubjectPrefix = 0x003D;
constexpr uint16_t kSenderSearchKey = 0x0C1D;
constexpr uint16_t kNormalizedSubject = 0x0E1D;
constexpr uint16_t kRtfInSync = 0x0E1F;
constexpr uint16_t kAttachNum = 0x0E21;
constexpr uint16_t kNativeBody = 0x1016;
constexpr uint16_t kSearchKey = 0x300B;
constexpr uint16_t kBodyContentLocation = 0x1014;
constexpr uint16_t kMessageLocaleId = 0x3FF1;

constexpr uint32_t kMethodNone = 0, kMethodByValue = 1, kMethodEmbedded = 5, kMethodOle = 6,
                   kMethodWebRef = 7;
constexpr size_t kBlock = 57 * 1024; // base64 input per read: whole lines

#define TRY(expr)                                                                                            \
    do {                                                                                                     \
        if (auto r_ = (expr); !r_)                                                                           \
            return std::unexpected(std::move(r_.error()));                                                   \
    } while (0)

// Buffers small writes so a sink sees blocks, and remembers nothing else: the first error ends
// the message.
class Out {
public:
    explicit Out(Sink& sink) : sink_(sink) { buf_.reserve(kFlushAt); }
    Result<void> put(std::string_view s) {
        // A piece as large as the buffer goes to the sink as it is, not copied through it first.
        if (s.size() >= kFlushAt) {
            TRY(flush());
            return sink_.write(s);
        }
        buf_.append(s);
        if (buf_.size() >= kFlushAt)
            return flush();
        return {};
    }
    // Lets an encoder write straight into the buffer.
    template <class F> Result<void> fill(F f) {
        f(buf_);
        if (buf_.size() >= kFlushAt)
            return flush();
        return {};
    }
    Result<void> flush() {
        if (buf_.empty())
            return {};
        auto r = sink_.write(buf_);
        buf_.clear();
        return r;
    }

private:
    static constexpr size_t kFlushAt = 64u << 10;
    Sink& sink_;
    std::string buf_;
};

struct Part {
    std::vector<std::string> headers; // folded lines with CRLF
    std::string multipart;            // "mixed", "alternative", "related"; empty for a leaf
    std::string boundary;
    std::vector<Part> children;
    std::function<Result<void>(Out&)> body; // a leaf's content, ending in CRLF unless empty
    bool verbatim = false;                  // body is a whole entity, its own headers included
};

struct Context {
    const Options& options;
    int depth = 0;
    std::string identity; // K: the item's deterministic key
    bool topLevel = true;
};

// A note on the form of the output: something the item lacks or the output leaves out by design
// (code Limit, which readers of the warnings tell from lost content).
void note(const Context& ctx, pst::ErrorCode code, std::string message) {
    if (ctx.options.warn)
        ctx.options.warn(pst::Error{code, std::move(message)});
}

// Content of the item that could not be read; the store's error keeps its code and ids.
void warn(const Context& ctx, std::string message) {
    if (ctx.options.warn)
        ctx.options.warn(pst::Error{pst::ErrorCode::Corrupt, std::move(message)});
}
void lost(const Context& ctx, std::string what, const pst::Error& cause) {
    if (ctx.options.warn) {
        pst::Error e = cause;
        e.message = what + ": " + cause.message;
        ctx.options.warn(e);
    }
}

void addHeader(std::vector<std::string>& out, const HeaderField& f, const Context& ctx) {
    if (f.empty())
        return;
    if (auto line = f.finish()) {
        out.push_back(std::move(*line));
    } else {
        note(ctx, pst::ErrorCode::Limit, "header dropped: a token too long for one line");
    }
}

// K of §5.7: search key, entry id, node id, else a digest of every tagged property.
std::string itemIdentity(const pst::Message& m) {
    if (const pst::Bytes* k = m.props.binary(kSearchKey); k && !k->empty())
        return std::string(k->begin(), k->end());
    if (const pst::Bytes* k = m.props.binary(pst::tag::EntryId); k && !k->empty()) {
        return std::string(k->begin(), k->end());
    }
    if (m.nid != 0)
        return "nid:" + std::to_string(m.nid);
    std::string all;
    for (const auto& [id, v] : m.props.tagged()) {
        all += std::to_string(id) + ":" + std::to_string(v.type) + ":";
        all.append(v.data.begin(), v.data.end());
        for (const auto& e : v.values)
            all.append(e.begin(), e.end());
        all += '\0';
    }
    return "props:" + sha256Hex(all);
}

std::string boundaryFor(const Context& ctx, char kind, std::string_view path) {
    std::string seed = "boundary/v1";
    seed += '\0';
    seed += ctx.identity;
    seed += path;
    return std::string("=_") + kind + "." + sha256Hex(seed).substr(0, 16);
}

std::string generatedMessageId(const std::string& identity) {
    std::string seed = "message-id/v1";
    seed += '\0';
    seed += identity;
    return "<" + sha256Hex(seed).substr(0, 32) + "@generated.invalid>";
}

// A msg-id token: "<...>" with no spaces or controls; a bare local@domain gains its brackets.
std::optional<std::string> cleanMessageId(std::string_view raw) {
    std::string s(raw);
    size_t open = s.find('<');
    if (open != std::string::npos) {
        size_t close = s.find('>', open);
        if (close == std::string::npos)
            return std::nullopt;
        s = s.substr(open, close - open + 1);
    } else {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        while (!s.empty() && s.front() == ' ')
            s.erase(0, 1);
        s = "<" + s + ">";
    }
    if (s.size() < 5 || s.size() > 250 || s.find('@') == std::string::npos)
        return std::nullopt;
    for (char c : s.substr(1, s.size() - 2)) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '<' || c == '>')
            return std::nullopt;
    }
    return s;
}

std::vector<std::string> messageIds(std::string_view raw) {
    std::vector<std::string> ids;
    size_t pos = 0;
    while ((pos = raw.find('<', pos)) != std::string_view::npos) {
        size_t close = raw.find('>', pos);
        if (close == std::string_view::npos)
            break;
        if (auto id = cleanMessageId(raw.substr(pos, close - pos + 1)))
            ids.push_back(*id);
        pos = close + 1;
    }
    if (ids.empty())
        if (auto id = cleanMessageId(raw))
            ids.push_back(*id);
    return ids;
}

void addMailbox(HeaderField& f, const Mailbox& m, bool first) {
    if (!first)
        f.atom(",", false);
    if (m.address.empty()) {
        // A name without an address: an empty group keeps it without inventing one.
        f.phrase(m.name.empty() ? std::string("unknown") : m.name);
        f.atom(":", false);
        f.atom(";");
        return;
    }
    if (!m.name.empty() && toLower(m.name) != toLower(m.address)) {
        f.phrase(m.name);
        f.atom("<" + m.address + ">");
    } else {
        f.atom(m.address);
    }
}

HeaderField mailboxField(std::string_view name, const std::vector<Mailbox>& list) {
    HeaderField f(name);
    for (size_t i = 0; i < list.size(); ++i)
        addMailbox(f, list[i], i == 0);
    return f;
}

std::vector<std::string> splitNames(std::string_view s) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t e = s.find(';', pos);
        std::string_view n = s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        while (!n.empty() && n.front() == ' ')
            n.remove_prefix(1);
        while (!n.empty() && n.back() == ' ')
            n.remove_suffix(1);
        if (!n.empty())
            names.emplace_back(n);
        if (e == std::string_view::npos)
            break;
        pos = e + 1;
    }
    return names;
}

struct Recipients {
    std::vector<Mailbox> to, cc, bcc;
};

Recipients collectRecipients(const Item& item) {
    Recipients r;
    for (const auto& row : item.message().recipients) {
        const int64_t type = row.integer(pst::tag::RecipientType).value_or(1);
        if (type & 0x10000000)
            continue; // MAPI_P1: a resend copy of another row
        Mailbox m = item.recipientMailbox(row);
        if (m.name.empty() && m.address.empty())
            continue;
        switch (type & 3) {
        case 1:
            r.to.push_back(m);
            break;
        case 2:
            r.cc.push_back(m);
            break;
        case 3:
            r.bcc.push_back(m);
            break;
        default:
            break;
        }
    }
    // A damaged recipient table: keep the display names as empty groups.
    auto fromDisplay = [&](std::vector<Mailbox>& list, uint16_t id) {
        if (!list.empty())
            return;
        for (auto& n : splitNames(item.str(id).value_or("")))
            list.push_back({n, ""});
    };
    fromDisplay(r.to, pst::tag::DisplayTo);
    fromDisplay(r.cc, pst::tag::DisplayCc);
    fromDisplay(r.bcc, pst::tag::DisplayBcc);
    return r;
}

std::vector<Mailbox> replyTo(const Item& item) {
    std::vector<Mailbox> out;
    const pst::Bytes* list = item.message().props.binary(pst::tag::ReplyRecipientEntries);
    auto names = splitNames(item.str(pst::tag::ReplyRecipientNames).value_or(""));
    if (!list || list->size() < 8)
        return out;
    const auto& b = *list;
    auto le32 = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    };
    const uint32_t count = le32(0);
    size_t pos = 8;
    for (uint32_t i = 0; i < count && i < 1000 && pos + 4 <= b.size(); ++i) {
        const uint32_t cb = le32(pos);
        pos += 4;
        if (cb > b.size() - pos)
            break;
        pst::Bytes entry(b.begin() + std::ptrdiff_t(pos), b.begin() + std::ptrdiff_t(pos + cb));
        pos += (size_t(cb) + 3) / 4 * 4;
        const std::string name = i < names.size() ? names[i] : "";
        if (auto m = item.oneOff(entry)) {
            out.push_back(*m);
        } else if (auto a = detail::cleanAddress(name)) {
            out.push_back({name, *a});
        } else if (auto dn = pst::addressBookDn(entry)) {
            out.push_back({name, detail::imcea("EX", *dn)});
        } else if (!name.empty()) {
            out.push_back({name, ""});
        }
    }
    return out;
}

std::optional<std::string> subjectOf(const Item& item) {
    if (auto s = item.str(pst::tag::Subject))
        return s;
    auto prefix = item.str(kSubjectPrefix), normalized = item.str(kNormalizedSubject);
    if (!prefix && !normalized)
        return std::nullopt;
    return prefix.value_or("") + normalized.value_or("");
}

std::optional<uint64_t> dateOf(const Item& item, ItemKind kind) {
    const auto& p = item.message().props;
    const bool mail = kind == ItemKind::Mail || kind == ItemKind::Meeting;
    const std::array<uint16_t, 4> mailOrder = {pst::tag::ClientSubmitTime, pst::tag::MessageDeliveryTime,
                                               pst::tag::CreationTime, pst::tag::LastModificationTime};
    const std::array<uint16_t, 4> itemOrder = {pst::tag::ClientSubmitTime, pst::tag::LastModificationTime,
                                               pst::tag::CreationTime, pst::tag::MessageDeliveryTime};
    for (uint16_t id : mail ? mailOrder : itemOrder) {
        if (auto t = p.fileTime(id); t && formatDate(*t))
            return t;
    }
    return std::nullopt;
}

std::string languageTag(int64_t lcid) {
    static const std::pair<int64_t, const char*> tags[] = {
        {0x0409, "en-US"}, {0x0809, "en-GB"}, {0x0407, "de-DE"}, {0x040C, "fr-FR"}, {0x0410, "it-IT"},
        {0x0C0A, "es-ES"}, {0x0413, "nl-NL"}, {0x0416, "pt-BR"}, {0x0816, "pt-PT"}, {0x0419, "ru-RU"},
        {0x0415, "pl-PL"}, {0x0405, "cs-CZ"}, {0x040E, "hu-HU"}, {0x041F, "tr-TR"}, {0x0408, "el-GR"},
        {0x040D, "he-IL"}, {0x0401, "ar-SA"}, {0x041E, "th-TH"}, {0x0411, "ja-JP"}, {0x0412, "ko-KR"},
        {0x0804, "zh-CN"}, {0x0404, "zh-TW"}, {0x0406, "da-DK"}, {0x041D, "sv-SE"}, {0x0414, "nb-NO"},
        {0x040B, "fi-FI"}, {0x0422, "uk-UA"}};
    for (const auto& [id, tag] : tags)
        if (id == lcid)
            return tag;
    return "";
}

bool sameBytes(const pst::Bytes* a, const pst::Bytes* b) {
    return a && b && !a->empty() && *a == *b;
}

// ----- transport headers (faithful mode) -----

struct RawField {
    std::string name;
    std::string text; // the whole field as stored, lines joined with CRLF, no final CRLF
};

std::string fieldName(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return "";
    for (char c : line.substr(0, colon)) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F)
            return "";
    }
    return std::string(line.substr(0, colon));
}

std::optional<std::vector<RawField>> parseTransportHeaders(std::string_view raw) {
    std::string text = normalizeText(raw, " ");
    if (size_t blank = text.find("\r\n\r\n"); blank != std::string::npos)
        text.resize(blank + 2);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find("\r\n", pos);
        if (e == std::string::npos)
            e = text.size();
        lines.push_back(text.substr(pos, e - pos));
        pos = e + 2;
    }
    while (!lines.empty() && lines.front().empty())
        lines.erase(lines.begin());
    if (!lines.empty() && fieldName(lines.front()).empty())
        lines.erase(lines.begin());
    std::vector<RawField> fields;
    for (auto& line : lines) {
        if (line.empty())
            break;
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        std::string name = continuation ? "" : fieldName(line);
        if (continuation || name.empty()) {
            if (fields.empty())
                continue;
            fields.back().text += "\r\n" + (continuation ? line : " " + line);
        } else {
            fields.push_back({name, line});
        }
    }
    static const char* evidence[] = {"from", "date", "received", "message-id", "subject"};
    bool sane = std::any_of(fields.begin(), fields.end(), [](const RawField& f) {
        return std::any_of(std::begin(evidence), std::end(evidence),
                           [&](const char* e) { return toLower(f.name) == e; });
    });
    if (!sane)
        return std::nullopt;
    return fields;
}

bool isMimeStructureField(std::string_view lowerName) {
    static const char* dropped[] = {
        "mime-version",        "content-type",         "content-transfer-encoding",
        "content-disposition", "content-id",           "content-description",
        "content-md5",         "content-length",       "content-location",
        "content-base",        "x-ms-tnef-correlator", "x-ms-has-attach"};
    return std::any_of(std::begin(dropped), std::end(dropped), [&](const char* d) { return lowerName == d; });
}

bool isAddressField(std::string_view lowerName) {
    for (const char* n : {"from", "to", "cc", "bcc", "reply-to", "sender"})
        if (lowerName == n)
            return true;
    return false;
}

// Whether an address-list field value follows RFC 5322 (groups allowed, obsolete forms not):
// kept original headers with legacy DNs or bare names must not reach readers as broken syntax.
class AddressListCheck {
public:
    explicit AddressListCheck(std::string_view v) { tokenize(v); }
    bool valid() {
        if (!ok_ || toks_.empty())
            return false;
        if (!address())
            return false;
        while (peek(',')) {
            ++pos_;
            if (!address())
                return false;
        }
        return pos_ == toks_.size();
    }

private:
    static bool isSpecial(char c) {
        return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
    }
    static bool isAtomChar(char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && !isSpecial(c);
    }
    void tokenize(std::string_view v) {
        size_t i = 0;
        while (i < v.size() && ok_) {
            const char c = v[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i;
            } else if (c == '(') {
                int depth = 0;
                for (; i < v.size(); ++i) {
                    if (v[i] == '\\') {
                        ++i;
                    } else if (v[i] == '(') {
                        ++depth;
                    } else if (v[i] == ')' && --depth == 0) {
                        break;
                    }
                }
                ok_ = i < v.size();
                ++i;
            } else if (c == '"' || c == '[') {
                const char close = c == '"' ? '"' : ']';
                size_t j = i + 1;
                while (j < v.size() && v[j] != close)
                    j += v[j] == '\\' ? 2 : 1;
                ok_ = j < v.size();
                toks_.push_back(c == '"' ? 'q' : 'l');
                i = j + 1;
            } else if (std::string_view("<>@,;:.").find(c) != std::string_view::npos) {
                toks_.push_back(c);
                ++i;
            } else if (isAtomChar(c)) {
                while (i < v.size() && isAtomChar(v[i]))
                    ++i;
                toks_.push_back('a');
            } else {
                ok_ = false;
            }
        }
    }
    bool peek(char k) const { return pos_ < toks_.size() && toks_[pos_] == k; }
    bool take(char k) {
        if (!peek(k))
            return false;
        ++pos_;
        return true;
    }
    bool word() { return take('a') || take('q'); }
    bool dotAtom() {
        if (!take('a'))
            return false;
        while (take('.'))
            if (!take('a'))
                return false;
        return true;
    }
    bool addrSpec() {
        if (!take('q') && !dotAtom())
            return false;
        if (!take('@'))
            return false;
        return take('l') || dotAtom();
    }
    bool mailbox() {
        const size_t start = pos_;
        if (addrSpec() && (pos_ == toks_.size() || peek(',') || peek(';')))
            return true;
        pos_ = start;
        while (word()) {
        }
        return take('<') && addrSpec() && take('>');
    }
    bool address() {
        const size_t start = pos_;
        if (mailbox())
            return true;
        pos_ = start;
        if (!word())
            return false;
        while (word()) {
        }
        if (!take(':'))
            return false;
        if (take(';'))
            return true;
        if (!mailbox())
            return false;
        while (take(','))
            if (!mailbox())
                return false;
        return take(';');
    }
    std::vector<char> toks_; // 'a' atom, 'q' quoted string, 'l' domain literal, or the special itself
    size_t pos_ = 0;
    bool ok_ = true;
};

// The unfolded value of a raw field (after "Name:"), whitespace collapsed.
std::string unfoldedValue(const RawField& f) {
    std::string v = f.text.substr(f.name.size() + 1);
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty())
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// A kept field as lines that pass the checks: 7-bit, no control characters, each line ≤ 998.
std::optional<std::string> keptField(const RawField& f) {
    bool clean = true;
    size_t lineLen = 0;
    for (char ch : f.text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '\r' || ch == '\n') {
            lineLen = 0;
            continue;
        }
        if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F || ++lineLen > kMaxLine)
            clean = false;
    }
    if (!clean)
        return std::nullopt;
    // A continuation line of blanks only would end the header block early.
    size_t pos = 0;
    while ((pos = f.text.find("\r\n", pos)) != std::string::npos) {
        size_t e = f.text.find("\r\n", pos + 2);
        std::string_view line =
            std::string_view(f.text).substr(pos + 2, (e == std::string::npos ? f.text.size() : e) - pos - 2);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return std::nullopt;
        pos += 2;
    }
    return f.text + "\r\n";
}

// ----- bodies -----

struct Bodies {
    std::optional<std::string> plain; // UTF-8
    std::optional<std::string> html;  // UTF-8, charset declaration says utf-8
    std::optional<std::string> rtf;   // native RTF bytes, kept as an attachment
};

std::string decodeHtml(const Item& item, const pst::PropValue& v) {
    if (v.type == pst::PT_UNICODE)
        return declareUtf8(item.text(v));
    std::string_view raw(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    while (!raw.empty() && raw.back() == '\0')
        raw.remove_suffix(1);
    std::optional<std::string> text;
    if (raw.starts_with("\xEF\xBB\xBF")) {
        text = charset::sanitizeUtf8(raw.substr(3));
    } else if (raw.starts_with("\xFF\xFE") || raw.starts_with("\xFE\xFF")) {
        const bool le = raw[0] == '\xFF';
        pst::Bytes units;
        for (size_t i = 2; i + 1 < raw.size(); i += 2) {
            units.push_back(uint8_t(raw[le ? i : i + 1]));
            units.push_back(uint8_t(raw[le ? i + 1 : i]));
        }
        text = pst::utf16leToUtf8(units);
    }
    const auto cpid = item.message().props.integer(pst::tag::InternetCodepage);
    if (!text && cpid == 1200)
        text = pst::utf16leToUtf8(std::span(v.data));
    std::vector<uint32_t> chain;
    if (cpid && charset::isTextCodePage(uint32_t(*cpid)))
        chain.push_back(uint32_t(*cpid));
    if (auto label = htmlMetaCharset(raw))
        if (auto cp = charset::codePageForLabel(*label))
            chain.push_back(*cp);
    for (uint32_t cp : item.codePages())
        chain.push_back(cp);
    if (!text)
        text = charset::decodeChain(raw, chain);
    return declareUtf8(*text);
}

Bodies chooseBodies(const Item& item, const Context& ctx) {
    const auto& p = item.message().props;
    Bodies b;
    std::optional<std::string> plain = item.str(pst::tag::Body);
    if (plain && plain->empty())
        plain.reset();
    std::optional<std::string> html;
    if (const pst::PropValue* v = p.find(pst::tag::Html); v && !v->data.empty())
        html = decodeHtml(item, *v);
    std::optional<RtfContent> rtfContent;
    std::optional<std::string> rtfRaw;
    if (const pst::Bytes* r = p.binary(pst::tag::RtfCompressed); r && !r->empty()) {
        auto d = rtf::decompress(*r);
        if (!d) {
            warn(ctx, d.error().message);
        } else {
            for (auto& w : d->warnings)
                warn(ctx, w);
            rtfRaw = std::string(d->rtf.begin(), d->rtf.end());
            rtfContent = interpretRtf(*rtfRaw);
            if (!rtfRaw->starts_with("{\\rtf"))
                rtfContent.reset();
        }
    }
    const auto native = p.integer(kNativeBody).value_or(0);
    const bool inSync = p.boolean(kRtfInSync).value_or(false);
    const bool rtfHtml = rtfContent && rtfContent->kind == RtfKind::Html;
    const bool rtfNative = rtfContent && rtfContent->kind == RtfKind::Native;

    enum class Primary { Plain, Html, Rtf } primary = Primary::Plain;
    if (native == 1 && plain) {
        primary = Primary::Plain;
    } else if (native == 2 && rtfContent) {
        primary = rtfHtml ? Primary::Html : rtfNative ? Primary::Rtf : Primary::Plain;
    } else if (native == 3 && (html || rtfHtml)) {
        primary = Primary::Html;
    } else if (html || rtfHtml) {
        primary = Primary::Html;
    } else if (rtfNative && (inSync || !plain)) {
        primary = Primary::Rtf;
    }

    if (primary == Primary::Html) {
        b.html = html ? *html : declareUtf8(rtfContent->text);
        b.plain = plain ? *plain : htmlToText(*b.html);
    } else {
        if (plain) {
            b.plain = *plain;
        } else if (rtfContent && rtfContent->kind != RtfKind::Html) {
            b.plain = rtfContent->text;
        } else if (html) {
            b.plain = htmlToText(*html);
        }
    }
    // Native RTF is kept whole unless an HTML body exists (then the RTF is the client's own
    // rendering of it); nothing the item stored is dropped that way.
    if (rtfNative && !b.html)
        b.rtf = rtfRaw;
    return b;
}

Part textPart(std::string_view subtype, std::string content, std::vector<std::string> extraParams = {}) {
    content = normalizeText(content, subtype == "html" ? "" : "\xEF\xBF\xBD");
    if (!charset::isUtf8(content))
        content = charset::sanitizeUtf8(content);
    if (!content.empty() && !content.ends_with("\r\n"))
        content += "\r\n";
    const TransferEncoding enc = chooseEncoding(content);
    Part part;
    std::string type = "Content-Type: text/" + std::string(subtype) + "; charset=\"utf-8\"";
    for (auto& p : extraParams)
        type += "; " + p;
    part.headers.push_back(type + "\r\n");
    part.headers.push_back(std::string("Content-Transfer-Encoding: ") + encodingName(enc) + "\r\n");
    part.body = [content = std::move(content), enc](Out& out) -> Result<void> {
        switch (enc) {
        case TransferEncoding::SevenBit:
            return out.put(content);
        case TransferEncoding::QuotedPrintable: {
            std::string qp = encodeQuotedPrintable(content);
            if (!qp.empty() && !qp.ends_with("\r\n"))
                qp += "\r\n";
            return out.put(qp);
        }
        case TransferEncoding::Base64:
            return out.put(encodeBase64Lines(content));
        }
        return {};
    };
    return part;
}

// ----- attachments -----

std::string fileNameOf(const Item& item, const pst::Attachment& a) {
    std::string name = item.str(a.props, pst::tag::AttachLongFilename)
                           .value_or(item.str(a.props, pst::tag::AttachFilename).value_or(""));
    if (name.empty())
        name = item.str(a.props, pst::tag::DisplayName).value_or("");
    if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
        name = name.substr(slash + 1);
    std::string clean;
    for (const auto& c : charset::codePoints(name))
        if (c.cp >= 0x20 && c.cp != 0x7F && !(c.cp >= 0x80 && c.cp < 0xA0))
            charset::appendUtf8(clean, c.cp);
    while (!clean.empty() && clean.front() == ' ')
        clean.erase(0, 1);
    while (!clean.empty() && clean.back() == ' ')
        clean.pop_back();
    return clean;
}

const char* typeForExtension(std::string_view fileName) {
    static const std::pair<const char*, const char*> table[] = {
        {"txt", "text/plain"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"csv", "text/csv"},
        {"xml", "application/xml"},
        {"rtf", "application/rtf"},
        {"pdf", "application/pdf"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"msg", "application/vnd.ms-outlook"},
        {"ics", "text/calendar"},
        {"vcf", "text/vcard"},
        {"zip", "application/zip"},
        {"gz", "application/gzip"},
        {"7z", "application/x-7z-compressed"},
        {"rar", "application/vnd.rar"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"svg", "image/svg+xml"},
        {"wmf", "image/wmf"},
        {"emf", "image/emf"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"mp4", "video/mp4"},
        {"avi", "video/x-msvideo"},
        {"json", "application/json"},
        {"p7m", "application/pkcs7-mime"},
        {"p7s", "application/pkcs7-signature"},
        {"dat", "application/ms-tnef"}};
    size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    std::string ext = toLower(fileName.substr(dot + 1));
    for (const auto& [e, t] : table)
        if (ext == e)
            return t;
    return "application/octet-stream";
}

std::string contentTypeOf(const Item& item, const pst::Attachment& a, std::string_view fileName) {
    std::string type;
    if (auto tag = item.str(a.props, pst::tag::AttachMimeTag)) {
        std::string t = toLower(tag->substr(0, tag->find(';')));
        while (!t.empty() && t.back() == ' ')
            t.pop_back();
        while (!t.empty() && t.front() == ' ')
            t.erase(0, 1);
        size_t slash = t.find('/');
        if (slash != std::string::npos && isToken(t.substr(0, slash)) && isToken(t.substr(slash + 1)))
            type = t;
    }
    if (type.empty())
        type = typeForExtension(fileName);
    if (type.starts_with("multipart/") || type == "message/rfc822" || type == "application/applefile" ||
        type == "application/mac-binhex40") {
        type = "application/octet-stream";
    }
    return type;
}

std::string stripBrackets(std::string s) {
    while (!s.empty() && (s.front() == '<' || s.front() == ' '))
        s.erase(0, 1);
    while (!s.empty() && (s.back() == '>' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool isAsciiToken(std::string_view s) {
    return !s.empty() && s.size() < 250 && std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && c != '<' && c != '>' && c != '"';
    });
}

Result<void> streamBase64(const pst::Attachment& a, Out& out, const Context& ctx) {
    if (!a.openData)
        return {};
    // A store that fails to give an attachment's bytes costs that attachment, not the message:
    // the part keeps what was read and the caller hears of it through the warning.
    auto stream = a.openData();
    if (!stream || !*stream) {
        if (!stream)
            lost(ctx, "attachment data unreadable", stream.error());
        return {};
    }
    std::vector<uint8_t> block(kBlock);
    Base64Encoder enc;
    for (;;) {
        auto n = (*stream)->read(block);
        if (!n)
            lost(ctx, "attachment data cut short", n.error());
        if (!n || *n == 0)
            break;
        TRY(out.fill([&](std::string& buf) { enc.feed(std::span(block).first(*n), buf); }));
    }
    return out.fill([&](std::string& buf) { enc.finish(buf); });
}

HeaderField dispositionField(std::string_view kind, std::string_view fileName) {
    HeaderField d("Content-Disposition");
    d.atom(kind);
    if (!fileName.empty())
        addParameter(d, "filename", fileName);
    return d;
}

void addDates(HeaderField& d, const pst::Attachment& a, std::optional<uint64_t> size) {
    if (size) {
        d.atom(";", false);
        d.atom("size=" + std::to_string(*size));
    }
    if (auto t = a.props.fileTime(pst::tag::CreationTime))
        if (auto s = formatDate(*t))
            addQuotedParameter(d, "creation-date", *s);
    if (auto t = a.props.fileTime(pst::tag::LastModificationTime))
        if (auto s = formatDate(*t))
            addQuotedParameter(d, "modification-date", *s);
}

Result<Part> composeEntity(const pst::Message& m, const Context& ctx, std::vector<std::string>& topHeaders);

Result<void> writeEntity(const Part& part, Out& out);

struct AttachmentPlan {
    std::vector<Part> related;
    std::vector<Part> other;
};

// Why an attachment's data cannot be opened at all; nullopt when it can (or there is none).
std::optional<pst::Error> unreadableData(const pst::Attachment& a) {
    if (!a.openData)
        return std::nullopt;
    auto stream = a.openData();
    if (stream)
        return std::nullopt;
    return stream.error();
}

Part noteAttachment(std::string_view fileName, std::string_view note) {
    Part part = textPart("plain", std::string(note));
    HeaderField d = dispositionField("attachment", fileName);
    if (auto line = d.finish())
        part.headers.push_back(*line);
    return part;
}

AttachmentPlan planAttachments(const Item& item, const Context& ctx, const std::optional<std::string>& html,
                               const Bodies& bodies) {
    AttachmentPlan plan;
    const auto& atts = item.message().attachments;
    const std::set<std::string> cids = html ? htmlCidReferences(*html) : std::set<std::string>{};
    std::set<std::string> usedCids;
    const std::set<std::string> urls =
        html ? htmlUrls(*html, item.str(kBodyContentLocation).value_or("")) : std::set<std::string>{};
    for (size_t n = 0; n < atts.size(); ++n) {
        const pst::Attachment& a = atts[n];
        const uint32_t method = uint32_t(a.props.integer(pst::tag::AttachMethod).value_or(kMethodByValue));
        std::string fileName = fileNameOf(item, a);
        const std::string number = std::to_string(n + 1);
        Part part;

        if (method == kMethodEmbedded) {
            if (fileName.empty() && a.openEmbedded)
                fileName = "message-" + number;
            if (!toLower(fileName).ends_with(".eml"))
                fileName += ".eml";
            if (ctx.depth + 1 > ctx.options.maxDepth || !a.openEmbedded) {
                if (a.openEmbedded)
                    note(ctx, pst::ErrorCode::Limit, "embedded message " + number + " not expanded");
                else
                    warn(ctx, "embedded message " + number + " could not be read");
                plan.other.push_back(noteAttachment(
                    fileName + ".txt", ctx.depth + 1 > ctx.options.maxDepth
                                           ? "This embedded message is nested too deeply to be expanded."
                                           : "This embedded message could not be read from the store."));
                continue;
            }
            part.headers.push_back("Content-Type: message/rfc822\r\n");
            if (auto line = dispositionField("attachment", fileName).finish())
                part.headers.push_back(*line);
            Context inner{ctx.options, ctx.depth + 1,
                          ctx.identity + "/att/" +
                              std::to_string(a.props.integer(kAttachNum).value_or(int64_t(n))),
                          false};
            part.body = [&a, inner](Out& out) -> Result<void> {
                auto msg = a.openEmbedded();
                if (!msg) {
                    lost(inner, "embedded message unreadable", msg.error());
                    return out.put("Subject: (embedded message could not be read)\r\nMIME-Version: 1.0\r\n"
                                   "Content-Type: text/plain; charset=\"us-ascii\"\r\n\r\n"
                                   "The embedded message could not be read from the store.\r\n");
                }
                std::vector<std::string> headers;
                auto root = composeEntity(*msg, inner, headers);
                if (!root)
                    return std::unexpected(root.error());
                for (auto& h : headers)
                    TRY(out.put(h));
                return writeEntity(*root, out);
            };
            plan.other.push_back(std::move(part));
            continue;
        }

        if (method == 2 || method == 3 || method == 4 || method == kMethodWebRef) {
            std::string location =
                method == kMethodWebRef
                    ? item.str(a.props, pst::tag::AttachLongFilename).value_or("")
                    : item.str(a.props, pst::tag::AttachLongPathname)
                          .value_or(item.str(a.props, pst::tag::AttachPathname).value_or(""));
            if (fileName.empty() || method == kMethodWebRef) {
                std::string base = location.substr(location.find_last_of("/\\") + 1);
                fileName = base.empty() ? "attachment-" + number : base;
            }
            HeaderField t("Content-Type");
            t.atom("message/external-body;");
            if (method == kMethodWebRef) {
                t.atom("access-type=URL");
                addParameter(t, "URL", location);
            } else {
                t.atom("access-type=local-file");
                addParameter(t, "name", location);
            }
            addHeader(part.headers, t, ctx);
            HeaderField desc("Content-Description");
            desc.text("attachment stored outside the message: " + location);
            addHeader(part.headers, desc, ctx);
            std::string inner = "Content-Type: " + std::string(typeForExtension(fileName)) + "\r\n";
            if (auto line = dispositionField("attachment", fileName).finish())
                inner += *line;
            part.body = [inner](Out& out) { return out.put(inner + "\r\n"); };
            plan.other.push_back(std::move(part));
            continue;
        }

        if (method == kMethodOle) {
            std::string base = fileName.empty() ? "ole-object-" + number : fileName;
            fileName = base + ".ole";
            if (const pst::Bytes* rendering = a.props.binary(pst::tag::AttachRendering);
                rendering && !rendering->empty()) {
                Part img;
                HeaderField t("Content-Type");
                t.atom("image/wmf");
                addEncodedWordParameter(t, "name", base + ".wmf");
                addHeader(img.headers, t, ctx);
                img.headers.push_back("Content-Transfer-Encoding: base64\r\n");
                addHeader(img.headers, dispositionField("attachment", base + ".wmf"), ctx);
                std::string data(rendering->begin(), rendering->end());
                img.body = [data](Out& out) { return out.put(encodeBase64Lines(data)); };
                plan.other.push_back(std::move(img));
            }
        }

        if (fileName.empty()) {
            std::string ext = item.str(a.props, pst::tag::AttachExtension).value_or("");
            if (ext.empty() || ext.size() > 16 || ext.find_first_of("/\\") != std::string::npos)
                ext = ".bin";
            if (ext[0] != '.')
                ext = "." + ext;
            fileName = "attachment-" + number + ext;
        }
        const std::string type =
            method == kMethodOle ? "application/octet-stream" : contentTypeOf(item, a, fileName);
        if (method == kMethodOle) {
            part.headers.push_back(
                "Content-Description: OLE object as stored in the message (not rendered)\r\n");
        }
        std::string cid = stripBrackets(item.str(a.props, pst::tag::AttachContentId).value_or(""));
        const std::string location = item.str(a.props, pst::tag::AttachContentLocation).value_or("");
        bool related = false;
        if (html && method != kMethodOle) {
            if (!cid.empty() && !usedCids.contains(toLower(cid)) &&
                (cids.contains(cid) || cids.contains(toLower(cid)))) {
                related = true;
            } else if (!location.empty() && (urls.contains(location) || urls.contains(toLower(location)))) {
                related = true;
            }
        }
        const bool cidUsable = isAsciiToken(cid) && !usedCids.contains(toLower(cid));
        if (!cid.empty() && cidUsable)
            usedCids.insert(toLower(cid));

        HeaderField t("Content-Type");
        t.atom(type);
        addEncodedWordParameter(t, "name", fileName);
        addHeader(part.headers, t, ctx);
        part.headers.push_back("Content-Transfer-Encoding: base64\r\n");
        if (cidUsable) {
            HeaderField c("Content-ID");
            c.atom("<" + cid + ">");
            addHeader(part.headers, c, ctx);
        }
        if (!location.empty() && isAsciiToken(location)) {
            HeaderField l("Content-Location");
            l.atom(location);
            addHeader(part.headers, l, ctx);
        }
        if (auto display = item.str(a.props, pst::tag::DisplayName);
            method != kMethodOle && display && !display->empty() && *display != fileName) {
            HeaderField desc("Content-Description");
            desc.text(*display);
            addHeader(part.headers, desc, ctx);
        }
        HeaderField d = dispositionField(related ? "inline" : "attachment", fileName);
        std::optional<uint64_t> size;
        if (a.openData)
            size = a.dataSize;
        addDates(d, a, size);
        addHeader(part.headers, d, ctx);
        if (method == kMethodNone) {
            part.body = [](Out&) -> Result<void> { return {}; };
        } else if (auto unreadable = unreadableData(a)) {
            // An empty part under the attachment's name would pass for an empty file.
            lost(ctx, "attachment " + number + " unreadable", *unreadable);
            plan.other.push_back(noteAttachment(
                fileName + ".txt", "The attachment \"" + fileName + "\" (" + std::to_string(a.dataSize) +
                                       " bytes) could not be read from the store: " + unreadable->describe() +
                                       "\r\n"));
            continue;
        } else {
            part.body = [&a, ctx](Out& out) { return streamBase64(a, out, ctx); };
        }
        (related ? plan.related : plan.other).push_back(std::move(part));
    }
    if (bodies.rtf) {
        Part part;
        part.headers.push_back("Content-Type: application/rtf; name=\"message-body.rtf\"\r\n");
        part.headers.push_back("Content-Transfer-Encoding: base64\r\n");
        part.headers.push_back("Content-Description: original rich-text body\r\n");
        part.headers.push_back("Content-Disposition: attachment; filename=\"message-body.rtf\"\r\n");
        part.body = [rtfText = *bodies.rtf](Out& out) { return out.put(encodeBase64Lines(rtfText)); };
        plan.other.push_back(std::move(part));
    }
    return plan;
}

Part multipart(const Context& ctx, std::string kind, std::string_view path, std::vector<Part> children,
               std::string extra = "") {
    Part p;
    p.multipart = std::move(kind);
    p.boundary = boundaryFor(ctx, p.multipart[0], path);
    p.headers.push_back("Content-Type: multipart/" + p.multipart + ";" + extra + " boundary=\"" + p.boundary +
                        "\"\r\n");
    p.children = std::move(children);
    return p;
}

Part extraPart(const detail::ExtraPart& e) {
    std::vector<std::string> params;
    if (!e.method.empty())
        params.push_back("method=" + e.method);
    Part part = textPart(e.contentType.substr(5), e.content, params);
    if (!e.fileName.empty()) {
        HeaderField d = dispositionField("attachment", e.fileName);
        if (auto line = d.finish())
            part.headers.push_back(*line);
    }
    return part;
}

// ----- headers -----

std::vector<std::string> composedHeaders(const Item& item, ItemKind kind, const Context& ctx,
                                         std::optional<uint64_t> date) {
    std::vector<std::string> h;
    const auto& p = item.message().props;
    const auto from = item.fromMailbox();
    const bool mail = kind == ItemKind::Mail || kind == ItemKind::Meeting;
    if (from) {
        addHeader(h, mailboxField("From", {*from}), ctx);
        auto sender = item.senderMailbox();
        bool same =
            !sender || sameBytes(p.binary(kSenderSearchKey), p.binary(pst::tag::SentRepresentingSearchKey)) ||
            sameBytes(p.binary(pst::tag::SenderEntryId), p.binary(pst::tag::SentRepresentingEntryId)) ||
            toLower(sender->address) == toLower(from->address);
        if (!same)
            addHeader(h, mailboxField("Sender", {*sender}), ctx);
    } else if (mail) {
        h.push_back("From: undisclosed-sender: ;\r\n");
    }
    if (auto r = replyTo(item); !r.empty())
        addHeader(h, mailboxField("Reply-To", r), ctx);
    Recipients rc = collectRecipients(item);
    if (!rc.to.empty())
        addHeader(h, mailboxField("To", rc.to), ctx);
    if (!rc.cc.empty())
        addHeader(h, mailboxField("Cc", rc.cc), ctx);
    if (!rc.bcc.empty())
        addHeader(h, mailboxField("Bcc", rc.bcc), ctx);
    if (auto s = subjectOf(item)) {
        HeaderField f("Subject");
        f.text(*s);
        addHeader(h, f, ctx);
    }
    if (date)
        h.push_back("Date: " + *formatDate(*date) + "\r\n");
    std::optional<std::string> id;
    if (auto stored = item.str(pst::tag::InternetMessageId))
        id = cleanMessageId(*stored);
    h.push_back("Message-ID: " + id.value_or(generatedMessageId(ctx.identity)) + "\r\n");
    for (auto [name, tagId] : {std::pair{"In-Reply-To", pst::tag::InReplyToId},
                               std::pair{"References", pst::tag::InternetReferences}}) {
        auto ids = messageIds(item.str(tagId).value_or(""));
        if (ids.empty())
            continue;
        HeaderField f(name);
        for (auto& i : ids)
            f.atom(i);
        addHeader(h, f, ctx);
    }
    if (auto topic = item.str(pst::tag::ConversationTopic)) {
        HeaderField f("Thread-Topic");
        f.text(*topic);
        addHeader(h, f, ctx);
    }
    if (const pst::Bytes* index = p.binary(pst::tag::ConversationIndex); index && !index->empty()) {
        HeaderField f("Thread-Index");
        f.atom(base64(std::string_view(reinterpret_cast<const char*>(index->data()), index->size())));
        addHeader(h, f, ctx);
    }
    if (auto imp = p.integer(pst::tag::Importance); imp && (*imp == 0 || *imp == 2)) {
        h.push_back(*imp == 0 ? "Importance: low\r\nX-Priority: 5\r\n"
                              : "Importance: high\r\nX-Priority: 1\r\n");
    }
    if (auto prio = p.integer(pst::tag::Priority); prio && (*prio == -1 || *prio == 1)) {
        h.push_back(*prio == 1 ? "Priority: urgent\r\n" : "Priority: non-urgent\r\n");
    }
    if (auto sens = p.integer(pst::tag::Sensitivity); sens && *sens >= 1 && *sens <= 3) {
        static const char* names[] = {"", "Personal", "Private", "Company-Confidential"};
        h.push_back(std::string("Sensitivity: ") + names[*sens] + "\r\n");
    }
    if (auto cats = item.categories(); !cats.empty()) {
        HeaderField f("Keywords");
        for (size_t i = 0; i < cats.size(); ++i) {
            if (i > 0)
                f.atom(",", false);
            f.phrase(cats[i]);
        }
        addHeader(h, f, ctx);
    }
    if (auto lcid = p.integer(kMessageLocaleId)) {
        if (auto tagText = languageTag(*lcid); !tagText.empty())
            h.push_back("Content-Language: " + tagText + "\r\n");
    }
    if (p.boolean(kReadReceiptRequested).value_or(false) && from && !from->address.empty()) {
        addHeader(h, mailboxField("Disposition-Notification-To", {*from}), ctx);
    }
    for (auto [name, listId] :
         {std::pair{"List-Help", uint16_t(0x1043)}, std::pair{"List-Subscribe", uint16_t(0x1044)},
          std::pair{"List-Unsubscribe", uint16_t(0x1045)}}) {
        if (auto v = item.str(listId); v && !v->empty()) {
            HeaderField f(name);
            f.text(*v);
            addHeader(h, f, ctx);
        }
    }
    if (auto t = p.fileTime(kExpiryTime))
        if (auto s = formatDate(*t))
            h.push_back("Expires: " + *s + "\r\n");
    if (mail && (p.integer(pst::tag::MessageFlags).value_or(0) & 0x8))
        h.push_back("X-Unsent: 1\r\n");
    return h;
}

// Fields named in PS_INTERNET_HEADERS that the header block does not have yet.
void addInternetHeaders(const Item& item, const Context& ctx, std::vector<std::string>& h) {
    std::set<std::string> present;
    for (const auto& line : h)
        present.insert(toLower(fieldName(line)));
    for (const auto& [name, value] : item.message().props.named()) {
        if (name.guid != pst::PS_INTERNET_HEADERS)
            continue;
        const auto* s = std::get_if<std::u16string>(&name.key);
        if (!s || (value.type != pst::PT_UNICODE && value.type != pst::PT_STRING8))
            continue;
        std::string field;
        for (char16_t c : *s)
            field += c < 0x80 ? char(c) : '\x01';
        const std::string lower = toLower(field);
        if (!isToken(field) || field.find('.') != std::string::npos || present.contains(lower) ||
            isMimeStructureField(lower) || lower.starts_with("content-") ||
            (ctx.topLevel && (lower.starts_with("x-ms-exchange-organization-") ||
                              lower.starts_with("x-ms-exchange-forest-")))) {
            continue;
        }
        HeaderField f(field);
        f.text(item.text(value));
        addHeader(h, f, ctx);
        present.insert(lower);
    }
}

std::optional<std::vector<std::string>> faithfulHeaders(const Item& item, ItemKind kind, const Context& ctx,
                                                        std::optional<uint64_t> date) {
    auto raw = item.str(pst::tag::TransportMessageHeaders);
    if (!raw)
        return std::nullopt;
    auto fields = parseTransportHeaders(*raw);
    if (!fields)
        return std::nullopt;
    const auto composed = composedHeaders(item, kind, ctx, date);
    auto composedField = [&](std::string_view lowerName) -> std::optional<std::string> {
        for (const auto& line : composed)
            if (toLower(fieldName(line)) == lowerName)
                return line;
        return std::nullopt;
    };
    std::vector<std::string> h;
    std::set<std::string> present;
    const auto subject = subjectOf(item);
    for (const auto& f : *fields) {
        const std::string lower = toLower(f.name);
        if (isMimeStructureField(lower))
            continue;
        present.insert(lower);
        if (lower == "subject" && subject) {
            std::string original = unfoldedValue(f);
            std::string mine = unfoldedValue({"Subject", "Subject: " + headerSafe(*subject)});
            if (original.find("=?") == std::string::npos && original != mine) {
                HeaderField s("Subject");
                s.text(*subject);
                addHeader(h, s, ctx);
                if (auto kept = keptField({"X-Original-Subject", "X-Original-Subject:" + f.text.substr(8)})) {
                    h.push_back(*kept);
                }
                continue;
            }
        }
        const bool validAddresses = !isAddressField(lower) || AddressListCheck(unfoldedValue(f)).valid();
        if (auto kept = keptField(f); kept && validAddresses) {
            h.push_back(*kept);
            continue;
        }
        if (!validAddresses) {
            // The original stays, as text, under a name no reader parses as addresses.
            HeaderField original("X-Original-" + f.name);
            original.text(unfoldedValue(f));
            addHeader(h, original, ctx);
            if (auto c = composedField(lower))
                h.push_back(*c);
            continue;
        }
        // Raw 8-bit, control characters or an overlong line: addresses come from the
        // properties, other fields are re-encoded from their text.
        if (isAddressField(lower)) {
            if (auto c = composedField(lower))
                h.push_back(*c);
            continue;
        }
        HeaderField re(f.name);
        re.text(unfoldedValue(f));
        addHeader(h, re, ctx);
    }
    // Whatever the properties say that the kept block lacks (a Bcc, categories, or a From
    // and Subject missing from a truncated block) is added after it; nothing is replaced.
    for (const auto& line : composed) {
        const std::string name = toLower(fieldName(line));
        if (!present.contains(name) && name != "x-unsent")
            h.push_back(line);
    }
    return h;
}

// ----- clear-signed S/MIME -----

// A clear-signed message is stored as one attachment holding the complete multipart/signed
// entity. Re-encoding any byte of it breaks the signature, so it is written as it is, after the
// message's own headers; an attachment that does not start with a header block is left to the
// ordinary rendering.
std::optional<Part> clearSignedEntity(const Item& item, const Context& ctx) {
    const std::string cls = toLower(item.str(pst::tag::MessageClass).value_or(""));
    const auto& atts = item.message().attachments;
    if (!cls.starts_with("ipm.note.smime.multipartsigned") || atts.size() != 1 || !atts[0].openData) {
        return std::nullopt;
    }
    const pst::Attachment& a = atts[0];
    auto stream = a.openData();
    if (!stream || !*stream)
        return std::nullopt;
    std::vector<uint8_t> head(512);
    auto n = (*stream)->read(head);
    if (!n)
        return std::nullopt;
    std::string start = toLower(std::string_view(reinterpret_cast<const char*>(head.data()), *n));
    if (!start.starts_with("content-type:"))
        return std::nullopt;
    Part part;
    part.verbatim = true;
    part.body = [&a, ctx](Out& out) -> Result<void> {
        auto s = a.openData();
        if (!s || !*s) {
            warn(ctx, "signed entity unreadable");
            return out.put("Content-Type: text/plain\r\n\r\n(the signed content could not be read)\r\n");
        }
        std::vector<uint8_t> block(kBlock);
        bool endsWithCrlf = false;
        for (;;) {
            auto got = (*s)->read(block);
            if (!got)
                lost(ctx, "signed entity cut short", got.error());
            if (!got || *got == 0)
                break;
            TRY(out.put(std::string_view(reinterpret_cast<const char*>(block.data()), *got)));
            endsWithCrlf = *got >= 2 && block[*got - 2] == '\r' && block[*got - 1] == '\n';
        }
        return endsWithCrlf ? Result<void>{} : out.put("\r\n");
    };
    return part;
}

// ----- assembly -----

Result<void> writeEntity(const Part& part, Out& out) {
    if (part.verbatim)
        return part.body(out);
    for (const auto& line : part.headers)
        TRY(out.put(line));
    TRY(out.put("\r\n"));
    if (part.multipart.empty())
        return part.body ? part.body(out) : Result<void>{};
    for (const auto& child : part.children) {
        TRY(out.put("--" + part.boundary + "\r\n"));
        TRY(writeEntity(child, out));
        TRY(out.put("\r\n"));
    }
    return out.put("--" + part.boundary + "--\r\n");
}

Result<Part> composeEntity(const pst::Message& m, const Context& ctxIn,
                           std::vector<std::string>& topHeaders) {
    Context ctx = ctxIn;
    if (ctx.identity.empty())
        ctx.identity = itemIdentity(m);
    Item item(m, ctx.options);
    const std::string messageClass = item.str(pst::tag::MessageClass).value_or("IPM.Note");
    const ItemKind kind = detail::classify(messageClass);
    const auto date = dateOf(item, kind);
    if (!date)
        note(ctx, pst::ErrorCode::Limit, "item has no date: Date header omitted");

    auto faithful = faithfulHeaders(item, kind, ctx, date);
    topHeaders = faithful ? std::move(*faithful) : composedHeaders(item, kind, ctx, date);
    if (!faithful)
        addInternetHeaders(item, ctx, topHeaders);
    if (kind != ItemKind::Mail) {
        HeaderField f("X-MAPI-Message-Class");
        f.text(messageClass);
        addHeader(topHeaders, f, ctx);
    }
    topHeaders.push_back("MIME-Version: 1.0\r\n");

    if (auto signedEntity = clearSignedEntity(item, ctx))
        return std::move(*signedEntity);
    Bodies bodies = chooseBodies(item, ctx);
    detail::Rendering rendering = detail::renderItem(item, kind, date, ctx.identity);
    for (auto& w : rendering.warnings)
        warn(ctx, std::move(w));
    for (auto& n : rendering.unrendered)
        note(ctx, pst::ErrorCode::Unsupported, std::move(n));
    if (!rendering.cardText.empty()) {
        std::string body = bodies.plain.value_or("");
        if (!body.empty() && !body.ends_with("\n"))
            body += "\r\n";
        bodies.plain = rendering.cardAfterBody ? body + (body.empty() ? "" : "\r\n") + rendering.cardText
                                               : rendering.cardText + (body.empty() ? "" : "\r\n" + body);
    }
    AttachmentPlan plan = planAttachments(item, ctx, bodies.html, bodies);
    for (auto& e : rendering.attachments)
        plan.other.push_back(extraPart(e));

    std::vector<Part> alternatives;
    alternatives.push_back(textPart("plain", bodies.plain.value_or("")));
    if (bodies.html) {
        Part html = textPart("html", *bodies.html);
        // Relative references in the HTML resolve against the body's own location (RFC 2557).
        if (auto location = item.str(kBodyContentLocation); location && isAsciiToken(*location)) {
            html.headers.push_back("Content-Location: " + *location + "\r\n");
        }
        if (plan.related.empty()) {
            alternatives.push_back(std::move(html));
        } else {
            std::vector<Part> related;
            related.push_back(std::move(html));
            for (auto& r : plan.related)
                related.push_back(std::move(r));
            alternatives.push_back(
                multipart(ctx, "related", "0/1", std::move(related), " type=\"text/html\";"));
        }
    }
    if (rendering.calendar)
        alternatives.push_back(extraPart(*rendering.calendar));
    Part body = alternatives.size() == 1 ? std::move(alternatives[0])
                                         : multipart(ctx, "alternative", "0", std::move(alternatives));
    if (plan.other.empty())
        return body;
    std::vector<Part> mixed;
    mixed.push_back(std::move(body));
    for (auto& o : plan.other)
        mixed.push_back(std::move(o));
    return multipart(ctx, "mixed", "", std::move(mixed));
}

} // namespace

pst::Result<void> writeMessage(const pst::Message& message, Sink& sink, const Options& options) {
    Out out(sink);
    Context ctx{options, 0, itemIdentity(message), true};
    std::vector<std::string> headers;
    auto root = composeEntity(message, ctx, headers);
    if (!root)
        return std::unexpected(root.error());
    for (const auto& h : headers)
        TRY(out.put(h));
    TRY(writeEntity(*root, out));
    return out.flush();
}

pst::Result<void> writeMessageToFile(const pst::Message& message, const std::filesystem::path& path,
                                     const Options& options) {
    std::filesystem::path temp = path;
    temp += ".part";
    auto sink = FileSink::create(temp);
    if (!sink)
        return std::unexpected(sink.error());
    auto written = writeMessage(message, *sink, options);
    auto finished = sink->finish();
    if (!written || !finished) {
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return std::unexpected(!written ? written.error() : finished.error());
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return std::unexpected(
            pst::Error{pst::ErrorCode::Io, "cannot rename " + temp.string() + ": " + ec.message()});
    }
    return {};
}

} // namespace eml
