// One part per attachment: by value (streamed through base64), embedded messages as
// message/rfc822 written recursively, references to outside files as message/external-body, OLE
// objects as stored with their rendering; parts the HTML body refers to go beside it.
#include "eml/charset.h"
#include "eml/compose.h"
#include "eml/html.h"
#include "pst/bytes.h"

#include <algorithm>
#include <memory>
#include <set>
#include <span>

namespace eml::detail {
namespace {

// Takes the long name if the property exists, else the short one, and falls back to the display
// name when the result is empty. The result can itself be empty, and the callers then make up a
// name.
std::string fileNameOf(const Item& item, const pst::Attachment& a) {
    std::string name = item.str(a.props, pst::tag::AttachLongFilename)
                           .value_or(item.str(a.props, pst::tag::AttachFilename).value_or(""));
    if (name.empty())
        name = item.str(a.props, pst::tag::DisplayName).value_or("");
    // Keeps only what follows the last separator of either kind: "C:\docs\a.txt" becomes "a.txt",
    // and a name that ends in a separator becomes empty.
    if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
        name = name.substr(slash + 1);
    std::string clean;
    // Control characters (below 0x20, 0x7F, and 0x80 to 0x9F) are dropped, so a line break in a
    // stored name cannot split the header field the name is written into.
    for (const auto& c : charset::codePoints(name))
        if (c.cp >= 0x20 && c.cp != 0x7F && !(c.cp >= 0x80 && c.cp < 0xA0))
            charset::appendUtf8(clean, c.cp);
    // Trimmed after the control characters are gone, so that spaces they had hidden at either end
    // go too. A name of spaces alone ends up empty and counts as no name.
    while (!clean.empty() && clean.front() == ' ')
        clean.erase(0, 1);
    while (!clean.empty() && clean.back() == ' ')
        clean.pop_back();
    return clean;
}

// Looks up the lower-cased text after the last dot, so "a.tar.GZ" is looked up as "gz". The
// table's keys must therefore be lower case. No dot, or an extension not in the table, gives
// application/octet-stream.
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

// Prefers the MIME type stored with the attachment and asks the file name's extension only when
// that type is missing or malformed. The result has no parameters.
std::string contentTypeOf(const Item& item, const pst::Attachment& a, std::string_view fileName) {
    std::string type;
    if (auto tag = item.str(a.props, pst::tag::AttachMimeTag)) {
        // Cuts off parameters: "Text/HTML; charset=x" becomes "text/html". Without a semicolon
        // find gives npos, and substr then keeps the whole tag.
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
    // dataPart sends its bytes as base64, which MIME does not allow for multipart types and
    // message/rfc822, and a reader would try to parse the content as parts. These types are
    // therefore written as plain binary data.
    if (type.starts_with("multipart/") || type == "message/rfc822" || type == "application/applefile" ||
        type == "application/mac-binhex40") {
        type = "application/octet-stream";
    }
    return type;
}

// Turns "<abc@host>" into "abc@host", the bare form that is compared with the HTML's references.
// dataPart puts the brackets back when it writes Content-ID.
std::string stripBrackets(std::string s) {
    while (!s.empty() && (s.front() == '<' || s.front() == ' '))
        s.erase(0, 1);
    while (!s.empty() && (s.back() == '>' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

Result<void> streamBase64(const pst::Attachment& a, Out& out, const Context& ctx) {
    if (!a.openData)
        return {};
    // A store that fails to give an attachment's bytes costs that attachment, not the message:
    // the part keeps what was read and the caller hears of it through the warning.
    auto stream = a.openData();
    // An error is reported as a loss, while a stream that opens as null is silently an empty
    // attachment. Both count as success here, so the message is still written.
    if (!stream || !*stream) {
        if (!stream)
            lost(ctx, "attachment data unreadable", stream.error());
        return {};
    }
    // Not zero-filled: the stream writes every byte that is read back (zeroing 57 KiB for each
    // attachment was 1.5% of a run).
    const auto storage = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
    const std::span<uint8_t> block(storage.get(), kBlock);
    // Base64 works on groups of 3 bytes and a read need not return a multiple of 3, so one encoder
    // serves all blocks and is finished once, after the last.
    Base64Encoder enc;
    for (;;) {
        auto n = (*stream)->read(block);
        if (!n)
            lost(ctx, "attachment data cut short", n.error());
        // A read error leaves the loop just as the end of the data does, so finish still runs and
        // the bytes read so far end as complete base64.
        if (!n || *n == 0)
            break;
        // Only the first *n bytes are fed: the rest of the buffer is uninitialised or left over
        // from an earlier block.
        EML_TRY(out.fill(Base64Encoder::maxAdded(*n),
                         [&](std::string& buf) { enc.feed(block.first(*n), buf); }));
    }
    return out.fill(Base64Encoder::maxAdded(0), [&](std::string& buf) { enc.finish(buf); });
}

namespace {

// Returns the field unfinished so that a caller can still add parameters to it, as dataPart does
// through addDates.
HeaderField dispositionField(std::string_view kind, std::string_view fileName) {
    HeaderField d("Content-Disposition");
    d.atom(kind);
    if (!fileName.empty())
        addParameter(d, "filename", fileName);
    return d;
}

// Each parameter stands by itself: a missing size, a missing time property or a time formatDate
// cannot show leaves out that parameter alone.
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

// Why an attachment's data cannot be opened at all; nullopt when it can (or there is none).
std::optional<pst::Error> unreadableData(const pst::Attachment& a) {
    if (!a.openData)
        return std::nullopt;
    // The stream is opened only to see whether it can be, then dropped; streamBase64 opens it
    // again when the part is written. The test has to come this early because the part's headers
    // are chosen before its body runs.
    auto stream = a.openData();
    if (stream)
        return std::nullopt;
    return stream.error();
}

// Builds a plain text part that takes the place of an attachment that cannot be written. The
// callers pass a name ending in ".txt", so it opens as text and not as the attachment's own type.
Part noteAttachment(std::string_view fileName, std::string_view note) {
    Part part = textPart("plain", std::string(note));
    HeaderField d = dispositionField("attachment", fileName);
    if (auto line = d.finish())
        part.headers.push_back(*line);
    return part;
}

// An embedded message: message/rfc822, written recursively when the part is written; a text note
// in its place when it cannot be opened or is nested too deeply.
Part embeddedPart(const pst::Attachment& a, size_t n, std::string fileName, const Context& ctx) {
    const std::string number = std::to_string(n + 1);
    if (fileName.empty() && a.openEmbedded)
        fileName = "message-" + number;
    if (!toLower(fileName).ends_with(".eml"))
        fileName += ".eml";
    // ctx.depth + 1 is the depth the embedded message would have. With maxDepth 3, a message at
    // depth 2 still has its embedded messages expanded, and one at depth 3 gets notes instead.
    if (ctx.depth + 1 > ctx.options.maxDepth || !a.openEmbedded) {
        if (a.openEmbedded)
            note(ctx, "embedded message " + number + " not expanded");
        else
            warn(ctx, "embedded message " + number + " could not be read");
        return noteAttachment(fileName + ".txt", ctx.depth + 1 > ctx.options.maxDepth
                                                     ? "This embedded message is nested too deeply to be expanded."
                                                     : "This embedded message could not be read from the store.");
    }
    Part part;
    part.headers.push_back("Content-Type: message/rfc822\r\n");
    if (auto line = dispositionField("attachment", fileName).finish())
        part.headers.push_back(*line);
    // The identity grows with each level, so embedded messages at different places get different
    // ones: under "x", attachment number 3 becomes "x/att/3", and number 0 inside that one
    // "x/att/3/att/0". The position n serves when no number is stored.
    Context inner{ctx.options, ctx.depth + 1,
                  ctx.identity + "/att/" + std::to_string(a.props.integer(pst::tag::AttachNumber).value_or(int64_t(n))),
                  false};
    // Runs when the part is written, after this function has returned. It holds a reference to the
    // attachment, which must live until then, and its own copy of the context.
    part.body = [&a, inner](Out& out) -> Result<void> {
        auto msg = a.openEmbedded();
        if (!msg) {
            lost(inner, "embedded message unreadable", msg.error());
            // The part is already declared as message/rfc822, so the replacement has to be a whole
            // message with its own headers, a blank line and text.
            return out.put("Subject: (embedded message could not be read)\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=\"us-ascii\"\r\n\r\n"
                           "The embedded message could not be read from the store.\r\n");
        }
        std::vector<std::string> headers;
        // The message's own header lines are collected in `headers` and must go out before the
        // entity. Parts planned for its attachments hold references into the message, so msg has
        // to stay alive until writeEntity returns.
        auto root = composeEntity(*msg, inner, headers);
        if (!root)
            return std::unexpected(root.error());
        for (auto& h : headers)
            EML_TRY(out.put(h));
        return writeEntity(*root, out);
    };
    return part;
}

// For these methods planAttachments writes a pointer to the location and no data. A method that is
// neither listed here nor embedded goes on to dataPart, so an unknown value is treated as an
// attachment with data.
bool isReference(uint32_t method) {
    return method == 2 || method == 3 || method == 4 || method == kMethodWebRef;
}

// A file kept outside the message (by reference) or a web link: message/external-body naming it.
Part referencePart(const Item& item, const pst::Attachment& a, uint32_t method, size_t n, std::string fileName,
                   const Context& ctx) {
    // A web link keeps its address in the long file name property, the other references keep a
    // path. The location is empty when none of these is stored.
    std::string location = method == kMethodWebRef
                               ? item.str(a.props, pst::tag::AttachLongFilename).value_or("")
                               : item.str(a.props, pst::tag::AttachLongPathname)
                                     .value_or(item.str(a.props, pst::tag::AttachPathname).value_or(""));
    if (fileName.empty() || method == kMethodWebRef) {
        // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole
        // location is taken. "docs\a.txt" gives "a.txt"; a location that is empty or ends in a
        // separator gives "attachment-1" for n = 0.
        std::string base = location.substr(location.find_last_of("/\\") + 1);
        fileName = base.empty() ? "attachment-" + std::to_string(n + 1) : base;
    }
    Part part;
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
    // The body of message/external-body is the header block of the absent content: its type, its
    // disposition and the blank line that ends them, with nothing after.
    std::string inner = "Content-Type: " + std::string(typeForExtension(fileName)) + "\r\n";
    if (auto line = dispositionField("attachment", fileName).finish())
        inner += *line;
    part.body = [inner](Out& out) { return out.put(inner + "\r\n"); };
    return part;
}

// The picture an OLE object is shown as (PR_ATTACH_RENDERING, a WMF), as a part of its own.
std::optional<Part> oleRenderingPart(const pst::Attachment& a, const std::string& base, const Context& ctx) {
    const pst::ValueBytes* rendering = a.props.binary(pst::tag::AttachRendering);
    if (!rendering || rendering->empty())
        return std::nullopt;
    Part img;
    HeaderField t("Content-Type");
    t.atom("image/wmf");
    addEncodedWordParameter(t, "name", base + ".wmf");
    addHeader(img.headers, t, ctx);
    img.headers.push_back("Content-Transfer-Encoding: base64\r\n");
    addHeader(img.headers, dispositionField("attachment", base + ".wmf"), ctx);
    // The picture's bytes are copied into the part, so unlike the streamed parts this one does not
    // need the attachment when it is written.
    std::string data = pst::asString(*rendering);
    img.body = [data](Out& out) { return out.put(encodeBase64Lines(data)); };
    return img;
}

// A name for an attachment that has none: its number and its stored extension.
std::string numberedFileName(const Item& item, const pst::Attachment& a, size_t n) {
    std::string ext = item.str(a.props, pst::tag::AttachExtension).value_or("");
    // An extension that is missing, longer than 16 bytes or contains a path separator is replaced
    // by ".bin". A stored "pdf" at n = 1 gives "attachment-2.pdf", with or without its leading
    // dot.
    if (ext.empty() || ext.size() > 16 || ext.find_first_of("/\\") != std::string::npos)
        ext = ".bin";
    if (ext[0] != '.')
        ext = "." + ext;
    return "attachment-" + std::to_string(n + 1) + ext;
}

// Which attachments the HTML body refers to, by Content-ID or Content-Location; each Content-ID
// is given to one part only. The HTML is searched for references when the first attachment with
// data asks, not for every item with an HTML body (most have no such attachment).
class HtmlReferences {
public:
    // Keeps references to both arguments, so the item and the HTML must outlive this object.
    HtmlReferences(const Item& item, const std::optional<std::string>& html) : item_(item), html_(html) {}

    bool referenced(const std::string& cid, const std::string& location) {
        if (!html_)
            return false;
        // A flag and not a test for empty sets, since a body without references leaves the sets
        // empty and would be searched again for each attachment.
        if (!searched_) {
            cids_ = htmlCidReferences(*html_);
            urls_ = htmlUrls(*html_, item_.str(pst::tag::BodyContentLocation).value_or(""));
            searched_ = true;
        }
        // A Content-ID an earlier part has claimed no longer matches, but the attachment can still
        // count as referenced through its location.
        if (!cid.empty() && !usedCids_.contains(toLower(cid)) && (cids_.contains(cid) || cids_.contains(toLower(cid))))
            return true;
        return !location.empty() && (urls_.contains(location) || urls_.contains(toLower(location)));
    }
    // Whether `cid` can be this part's Content-ID; if so, no later part gets it.
    bool claim(const std::string& cid) {
        // Claimed IDs are kept in lower case, so "IMG1" and "img1" are the same ID and only the
        // first part to claim it gets it. An empty ID fails isAsciiToken and is never usable.
        const bool usable = isAsciiToken(cid) && !usedCids_.contains(toLower(cid));
        if (!cid.empty() && usable)
            usedCids_.insert(toLower(cid));
        return usable;
    }

private:
    const Item& item_;
    const std::optional<std::string>& html_;
    bool searched_ = false;
    std::set<std::string> cids_;
    std::set<std::string> urls_;
    std::set<std::string> usedCids_;
};

// An attachment with data of its own (by value, or an OLE object as stored): its headers and
// its data streamed through base64, or a text note when the data cannot be opened at all.
// Gives the part and whether the HTML body refers to it.
std::pair<Part, bool> dataPart(const Item& item, const pst::Attachment& a, uint32_t method, size_t n,
                               const std::string& fileName, HtmlReferences& refs, const Context& ctx) {
    Part part;
    const std::string type = method == kMethodOle ? "application/octet-stream" : contentTypeOf(item, a, fileName);
    if (method == kMethodOle)
        part.headers.push_back("Content-Description: OLE object as stored in the message (not rendered)\r\n");
    std::string cid = stripBrackets(item.str(a.props, pst::tag::AttachContentId).value_or(""));
    const std::string location = item.str(a.props, pst::tag::AttachContentLocation).value_or("");
    // Must come before claim: once the ID is claimed, referenced would take it for another part's
    // and the picture would no longer be shown inline.
    const bool related = method != kMethodOle && refs.referenced(cid, location);
    const bool cidUsable = refs.claim(cid);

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
    // A description is added only when it says more than the file name. An OLE object already has
    // its Content-Description from above and must not get a second one.
    if (auto display = item.str(a.props, pst::tag::DisplayName);
        method != kMethodOle && display && !display->empty() && *display != fileName) {
        HeaderField desc("Content-Description");
        desc.text(*display);
        addHeader(part.headers, desc, ctx);
    }
    // A part the HTML refers to is marked inline, and the same flag makes planAttachments put it
    // among the related parts.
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
        lost(ctx, "attachment " + std::to_string(n + 1) + " unreadable", *unreadable);
        // The headers built so far are discarded with `part`. The false sends the note to the
        // other attachments even if the HTML refers to the original, since text cannot fill a
        // picture's place.
        return {noteAttachment(fileName + ".txt", "The attachment \"" + fileName + "\" (" +
                                                      std::to_string(a.dataSize) +
                                                      " bytes) could not be read from the store: " +
                                                      unreadable->describe() + "\r\n"),
                false};
    } else {
        // The attachment is captured by reference and read only when the part is written, so it
        // must outlive the part; the data is never held whole in memory here.
        part.body = [&a, ctx](Out& out) { return streamBase64(a, out, ctx); };
    }
    return {std::move(part), related};
}

// The RTF body kept as it was stored, beside the bodies made from it.
Part rtfBodyPart(const std::string& rtf) {
    Part part;
    part.headers.push_back("Content-Type: application/rtf; name=\"message-body.rtf\"\r\n");
    part.headers.push_back("Content-Transfer-Encoding: base64\r\n");
    part.headers.push_back("Content-Description: original rich-text body\r\n");
    part.headers.push_back("Content-Disposition: attachment; filename=\"message-body.rtf\"\r\n");
    // The text is copied into the body because the part is written after this function has
    // returned.
    part.body = [rtfText = rtf](Out& out) { return out.put(encodeBase64Lines(rtfText)); };
    return part;
}

} // namespace

// Accepts 1 to 249 bytes of visible ASCII without angle brackets or double quotes. Spaces, control
// characters and non-ASCII bytes are refused, so the value can stand in a header as a single
// unencoded atom.
bool isAsciiToken(std::string_view s) {
    return !s.empty() && s.size() < 250 && std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && c != '<' && c != '>' && c != '"';
    });
}

Part extraPart(const detail::ExtraPart& e) {
    std::vector<std::string> params;
    if (!e.method.empty())
        params.push_back("method=" + e.method);
    // Drops the leading "text/", so "text/calendar" is passed on as "calendar". The content type
    // must begin with "text/"; with fewer than 5 characters substr throws.
    Part part = textPart(e.contentType.substr(5), e.content, params);
    if (!e.fileName.empty()) {
        HeaderField d = dispositionField("attachment", e.fileName);
        if (auto line = d.finish())
            part.headers.push_back(*line);
    }
    return part;
}

// Sorts the attachments into parts the HTML shows and all others, each list in stored order. Parts
// keep references to the item's attachments, so the item's message must stay alive and unchanged
// until the plan has been written.
AttachmentPlan planAttachments(const Item& item, const Context& ctx, const std::optional<std::string>& html,
                               const std::optional<std::string>& rtfBody) {
    AttachmentPlan plan;
    const auto& atts = item.message().attachments;
    // One object for the whole loop, so that a Content-ID claimed by one attachment is refused to
    // the later ones.
    HtmlReferences refs(item, html);
    for (size_t n = 0; n < atts.size(); ++n) {
        const pst::Attachment& a = atts[n];
        // An attachment without a stored method is treated as data by value.
        const uint32_t method = uint32_t(a.props.integer(pst::tag::AttachMethod).value_or(kMethodByValue));
        std::string fileName = fileNameOf(item, a);
        if (method == kMethodEmbedded) {
            plan.other.push_back(embeddedPart(a, n, std::move(fileName), ctx));
            continue;
        }
        if (isReference(method)) {
            plan.other.push_back(referencePart(item, a, method, n, std::move(fileName), ctx));
            continue;
        }
        if (method == kMethodOle) {
            // An object named "Chart" gives "Chart.wmf" for its picture, when it has one, and then
            // "Chart.ole" for its data. The base is never empty, so the numbered name below is not
            // used for OLE objects.
            const std::string base = fileName.empty() ? "ole-object-" + std::to_string(n + 1) : fileName;
            fileName = base + ".ole";
            if (auto img = oleRenderingPart(a, base, ctx))
                plan.other.push_back(std::move(*img));
        }
        if (fileName.empty())
            fileName = numberedFileName(item, a, n);
        auto [part, related] = dataPart(item, a, method, n, fileName, refs, ctx);
        (related ? plan.related : plan.other).push_back(std::move(part));
    }
    // Added after the loop, so the stored rich text comes last among the other parts.
    if (rtfBody)
        plan.other.push_back(rtfBodyPart(*rtfBody));
    return plan;
}

} // namespace eml::detail
