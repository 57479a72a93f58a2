#include "eml/writer.h"

#include "eml/charset.h"
#include "eml/compose.h"
#include "eml/html.h"
#include "eml/rtfbody.h"
#include "pst/bytes.h"
#include "pst/rtf/lzfu.h"

#include <algorithm>
#include <string>
#include <vector>

namespace eml::detail {
namespace {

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
    // Outlook stores an RTF rendering beside most plain and HTML bodies; its kind decides the
    // choice, but its text is read (the RTF interpreted) only when no other body gives it.
    std::optional<RtfKind> kind;
    std::optional<rtf::Bytes> rtfRaw;
    std::string_view raw;
    if (const pst::ValueBytes* r = p.binary(pst::tag::RtfCompressed); r && !r->empty()) {
        auto d = rtf::decompress(*r);
        if (!d) {
            warn(ctx, d.error().message);
        } else {
            for (auto& w : d->warnings)
                warn(ctx, w);
            rtfRaw = std::move(d->rtf);
            raw = std::string_view(reinterpret_cast<const char*>(rtfRaw->data()), rtfRaw->size());
            kind = rtfKind(raw);
        }
    }
    const auto native = p.integer(pst::tag::NativeBody).value_or(0);
    const bool inSync = p.boolean(pst::tag::RtfInSync).value_or(false);
    const bool rtfHtml = kind == RtfKind::Html;
    const bool rtfNative = kind == RtfKind::Native;

    enum class Primary { Plain, Html, Rtf } primary = Primary::Plain;
    if (native == 1 && plain) {
        primary = Primary::Plain;
    } else if (native == 2 && kind) {
        primary = rtfHtml ? Primary::Html : rtfNative ? Primary::Rtf : Primary::Plain;
    } else if (native == 3 && (html || rtfHtml)) {
        primary = Primary::Html;
    } else if (html || rtfHtml) {
        primary = Primary::Html;
    } else if (rtfNative && (inSync || !plain)) {
        primary = Primary::Rtf;
    }

    if (primary == Primary::Html) {
        b.html = html ? std::move(*html) : declareUtf8(interpretRtf(raw).text);
        b.plain = plain ? std::move(*plain) : htmlToText(*b.html);
    } else {
        if (plain) {
            b.plain = std::move(*plain);
        } else if (kind && kind != RtfKind::Html) {
            b.plain = interpretRtf(raw).text;
        } else if (html) {
            b.plain = htmlToText(*html);
        }
    }
    // Native RTF is kept whole unless an HTML body exists (then the RTF is the client's own
    // rendering of it); nothing the item stored is dropped that way.
    if (rtfNative && !b.html)
        b.rtf = pst::asString(*rtfRaw);
    return b;
}

// ----- structure -----

std::string boundaryFor(const Context& ctx, char kind, std::string_view path) {
    std::string seed = "boundary/v1";
    seed += '\0';
    seed += ctx.identity;
    seed += path;
    return std::string("=_") + kind + "." + sha256Hex(seed).substr(0, 16);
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

// ----- S/MIME -----

// The header block an attachment starts with when it holds a whole MIME entity: up to the blank
// line, every line a field or its continuation, a Content-Type among them.
struct StoredHead {
    bool mimeVersion = false;
};

std::optional<StoredHead> storedHead(std::string_view start) {
    StoredHead head;
    bool contentType = false, any = false;
    size_t pos = 0;
    while (pos < start.size()) {
        const size_t eol = start.find('\n', pos);
        if (eol == std::string_view::npos)
            return std::nullopt; // the block does not end within what was read
        std::string_view line = start.substr(pos, eol - pos);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        pos = eol + 1;
        if (line.empty())
            return contentType ? std::optional(head) : std::nullopt;
        if (line.front() == ' ' || line.front() == '\t') {
            if (!any)
                return std::nullopt; // a continuation of nothing
            continue;
        }
        const std::string name = toLower(fieldName(line));
        if (name.empty())
            return std::nullopt;
        any = true;
        contentType |= name == "content-type";
        head.mimeVersion |= name == "mime-version";
    }
    return std::nullopt;
}

std::string readStart(const pst::Attachment& a, size_t limit) {
    if (!a.openData)
        return {};
    auto stream = a.openData();
    if (!stream || !*stream)
        return {};
    std::string start;
    std::vector<uint8_t> block(limit);
    while (start.size() < limit) {
        auto n = (*stream)->read(std::span(block).first(limit - start.size()));
        if (!n || *n == 0)
            break;
        start.append(reinterpret_cast<const char*>(block.data()), *n);
    }
    return start;
}

// An entity stored whole is written as it is, after the message's own headers: re-encoding any
// byte of a signed one breaks its signature.
Part verbatimEntity(const pst::Attachment& a, const Context& ctx) {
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
            EML_TRY(out.put(std::string_view(reinterpret_cast<const char*>(block.data()), *got)));
            endsWithCrlf = *got >= 2 && block[*got - 2] == '\r' && block[*got - 1] == '\n';
        }
        return endsWithCrlf ? Result<void>{} : out.put("\r\n");
    };
    return part;
}

// A clear-signed message is stored as one attachment holding the complete multipart/signed
// entity; one that does not start with a header block is left to the ordinary rendering.
// `ownMimeVersion` says whether the entity brings its MIME-Version field.
std::optional<Part> clearSignedEntity(const Item& item, const Context& ctx, bool& ownMimeVersion) {
    const std::string cls = toLower(item.str(pst::tag::MessageClass).value_or(""));
    const auto& atts = item.message().attachments;
    if (!cls.starts_with("ipm.note.smime.multipartsigned") || atts.size() != 1 || !atts[0].openData) {
        return std::nullopt;
    }
    const auto head = storedHead(readStart(atts[0], 16384));
    if (!head)
        return std::nullopt;
    ownMimeVersion = head->mimeVersion;
    return verbatimEntity(atts[0], ctx);
}

// The smime-type of a CMS object from the content type at its start (RFC 5652 ContentInfo:
// SEQUENCE { OBJECT IDENTIFIER, [0] ... }); empty when the bytes do not say.
std::string smimeTypeOf(std::string_view der) {
    auto byte = [&](size_t i) { return i < der.size() ? static_cast<unsigned char>(der[i]) : 0x100u; };
    if (byte(0) != 0x30)
        return "";
    size_t pos = 2;
    if (const unsigned len = byte(1); len > 0x80 && len <= 0x84)
        pos += len & 0x7F;
    else if (len > 0x84)
        return "";
    if (byte(pos) != 0x06 || byte(pos + 1) > 16)
        return "";
    const std::string_view oid = der.substr(std::min(der.size(), pos + 2), byte(pos + 1));
    static constexpr std::string_view pkcs7("\x2A\x86\x48\x86\xF7\x0D\x01\x07", 8);
    static constexpr std::string_view smime("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x01", 10);
    if (oid.size() == 9 && oid.starts_with(pkcs7)) {
        if (oid[8] == 2)
            return "signed-data";
        if (oid[8] == 3)
            return "enveloped-data";
    }
    if (oid.size() == 11 && oid.starts_with(smime)) {
        if (oid[10] == 0x17)
            return "authEnveloped-data";
        if (oid[10] == 0x09)
            return "compressed-data";
    }
    return "";
}

bool isPkcs7Attachment(const Item& item, const pst::Attachment& a) {
    const std::string type = toLower(item.str(a.props, pst::tag::AttachMimeTag).value_or(""));
    const std::string name = toLower(item.str(a.props, pst::tag::AttachLongFilename)
                                         .value_or(item.str(a.props, pst::tag::AttachFilename).value_or("")));
    return type.starts_with("application/pkcs7-mime") || type.starts_with("application/x-pkcs7-mime") ||
           name.ends_with(".p7m");
}

// An encrypted or opaque-signed message is stored as one smime.p7m attachment and no body. As an
// attachment no client could decrypt or verify it: it becomes the message's own body again,
// application/pkcs7-mime with the bytes as stored.
std::optional<Part> opaqueSmimeEntity(const Item& item, const Context& ctx, bool& ownMimeVersion) {
    const std::string cls = toLower(item.str(pst::tag::MessageClass).value_or(""));
    if (cls != "ipm.note.smime" &&
        !(cls.starts_with("ipm.note.smime.") && !cls.starts_with("ipm.note.smime.multipartsigned")))
        return std::nullopt;
    // Anything beside the smime.p7m would be lost in that form: such an item keeps the ordinary
    // rendering, where every attachment stays.
    const auto& atts = item.message().attachments;
    if (atts.size() != 1 || !atts[0].openData ||
        atts[0].props.integer(pst::tag::AttachMethod).value_or(kMethodByValue) != kMethodByValue ||
        !isPkcs7Attachment(item, atts[0]))
        return std::nullopt;
    const pst::Attachment& a = atts[0];
    const std::string start = readStart(a, 16384);
    if (start.empty())
        return std::nullopt;
    if (auto head = storedHead(start)) {
        ownMimeVersion = head->mimeVersion;
        return verbatimEntity(a, ctx);
    }
    if (auto body = item.str(pst::tag::Body); body && body->find_first_not_of(" \t\r\n") != std::string::npos)
        note(ctx, "S/MIME message: the text stored beside its smime.p7m is left out");
    std::string type = smimeTypeOf(start);
    Part part;
    part.headers.push_back("Content-Type: application/pkcs7-mime;" +
                           (type.empty() ? "" : " smime-type=" + type + ";") + " name=\"smime.p7m\"\r\n");
    part.headers.push_back("Content-Transfer-Encoding: base64\r\n");
    part.headers.push_back("Content-Disposition: attachment; filename=\"smime.p7m\"\r\n");
    part.body = [&a, ctx](Out& out) { return streamBase64(a, out, ctx); };
    return part;
}

// A report (RFC 3462): what a person reads first, with the item's other attachments beside it;
// then the machine-readable part; then the original message, or its header fields, where the
// report keeps them.
Part reportEntity(const Context& ctx, ReportKind kind, Part body, Part status, std::vector<Part> others,
                  const Item& item) {
    std::optional<Part> original;
    for (auto it = others.begin(); it != others.end(); ++it) {
        if (!it->headers.empty() && it->headers.front() == "Content-Type: message/rfc822\r\n") {
            original = std::move(*it);
            others.erase(it);
            break;
        }
    }
    if (!original)
        original = originalHeadersPart(item, ctx);
    std::vector<Part> parts;
    if (others.empty()) {
        parts.push_back(std::move(body));
    } else {
        others.insert(others.begin(), std::move(body));
        parts.push_back(multipart(ctx, "mixed", "", std::move(others)));
    }
    parts.push_back(std::move(status));
    if (original)
        parts.push_back(std::move(*original));
    const bool disposition = kind == ReportKind::Read || kind == ReportKind::NotRead;
    return multipart(ctx, "report", "report", std::move(parts),
                     disposition ? " report-type=disposition-notification;"
                                 : " report-type=delivery-status;");
}

} // namespace

// A note on the form of the output: something the item lacks or the output leaves out by design,
// which readers of the warnings tell from lost content.
void note(const Context& ctx, std::string message) {
    if (ctx.options.warn)
        ctx.options.warn(Warning{WarningCode::Note, std::move(message), std::nullopt});
}

// Content whole that the output cannot state and keeps as stored; no loss, but no rendering either.
void unrendered(const Context& ctx, std::string message) {
    if (ctx.options.warn)
        ctx.options.warn(Warning{WarningCode::Unrendered, std::move(message), std::nullopt});
}

// Content of the item read but not usable as stored.
void warn(const Context& ctx, std::string message) {
    if (ctx.options.warn)
        ctx.options.warn(Warning{WarningCode::Undecodable, std::move(message), std::nullopt});
}
// Content the store could not give; its error stays whole as the cause.
void lost(const Context& ctx, std::string what, const pst::Error& cause) {
    if (ctx.options.warn)
        ctx.options.warn(Warning{WarningCode::Lost, what + ": " + cause.message, cause});
}

void addHeader(std::vector<std::string>& out, const HeaderField& f, const Context& ctx) {
    if (f.empty())
        return;
    if (auto line = f.finish()) {
        out.push_back(std::move(*line));
    } else {
        note(ctx, "header dropped: a token too long for one line");
    }
}

Part textPart(std::string_view subtype, std::string content, std::vector<std::string> extraParams) {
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

Result<void> writeEntity(const Part& part, Out& out) {
    if (part.verbatim)
        return part.body(out);
    for (const auto& line : part.headers)
        EML_TRY(out.put(line));
    EML_TRY(out.put("\r\n"));
    if (part.multipart.empty())
        return part.body ? part.body(out) : Result<void>{};
    for (const auto& child : part.children) {
        EML_TRY(out.put("--" + part.boundary + "\r\n"));
        EML_TRY(writeEntity(child, out));
        EML_TRY(out.put("\r\n"));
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
        note(ctx, "item has no date: Date header omitted");

    topHeaders = messageHeaders(item, kind, ctx, date);
    // The class says what the item was; only a plain note has nothing more to say.
    if (kind != ItemKind::Mail || !equalsIgnoreCase(messageClass, "IPM.Note")) {
        HeaderField f("X-MAPI-Message-Class");
        f.text(messageClass);
        addHeader(topHeaders, f, ctx);
    }
    topHeaders.push_back("MIME-Version: 1.0\r\n");

    bool ownMimeVersion = false;
    auto smimeEntity = clearSignedEntity(item, ctx, ownMimeVersion);
    if (!smimeEntity)
        smimeEntity = opaqueSmimeEntity(item, ctx, ownMimeVersion);
    if (smimeEntity) {
        if (ownMimeVersion)
            topHeaders.pop_back(); // the stored entity brings its own
        return std::move(*smimeEntity);
    }
    Bodies bodies = chooseBodies(item, ctx);
    detail::Rendering rendering = detail::renderItem(item, kind, date, ctx.identity);
    for (auto& w : rendering.warnings)
        warn(ctx, std::move(w));
    for (auto& n : rendering.unrendered)
        unrendered(ctx, std::move(n));
    if (!rendering.cardText.empty()) {
        std::string body = bodies.plain.value_or("");
        if (!body.empty() && !body.ends_with("\n"))
            body += "\r\n";
        bodies.plain = rendering.cardAfterBody ? body + (body.empty() ? "" : "\r\n") + rendering.cardText
                                               : rendering.cardText + (body.empty() ? "" : "\r\n" + body);
    }
    const ReportKind report = reportKind(messageClass);
    std::optional<Part> reportPart = reportStatusPart(item, report, ctx);
    if (reportPart && !bodies.plain && !bodies.html)
        bodies.plain = reportSummary(item, report);
    AttachmentPlan plan = planAttachments(item, ctx, bodies.html, bodies.rtf);
    for (auto& e : rendering.attachments)
        plan.other.push_back(extraPart(e));

    std::vector<Part> alternatives;
    alternatives.push_back(textPart("plain", bodies.plain.value_or("")));
    if (bodies.html) {
        Part html = textPart("html", *bodies.html);
        // Relative references in the HTML resolve against the body's own location (RFC 2557).
        if (auto location = item.str(pst::tag::BodyContentLocation); location && isAsciiToken(*location)) {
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
    if (reportPart)
        return reportEntity(ctx, report, std::move(body), std::move(*reportPart), std::move(plan.other),
                            item);
    if (plan.other.empty())
        return body;
    std::vector<Part> mixed;
    mixed.push_back(std::move(body));
    for (auto& o : plan.other)
        mixed.push_back(std::move(o));
    return multipart(ctx, "mixed", "", std::move(mixed));
}

} // namespace eml::detail

namespace eml {

pst::Result<void> writeMessage(const pst::Message& message, Sink& sink, const Options& options) {
    detail::Out out(sink);
    detail::Context ctx{options, 0, detail::itemIdentity(message), true};
    std::vector<std::string> headers;
    auto root = detail::composeEntity(message, ctx, headers);
    if (!root)
        return std::unexpected(root.error());
    for (const auto& h : headers)
        EML_TRY(out.put(h));
    EML_TRY(detail::writeEntity(*root, out));
    return out.flush();
}

} // namespace eml
