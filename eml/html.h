#pragma once
// The few things the writer does with HTML bodies: find their charset, say "utf-8" after
// transcoding, list their cid: references, and derive a plain text when no text body exists.
// No HTML is rewritten beyond the charset declaration.
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace eml {

// The charset label of the first <meta charset> / <meta http-equiv content="...charset=">.
std::optional<std::string> htmlMetaCharset(std::string_view html);
// Makes every meta charset declaration say utf-8; inserts one after <head> when there is none.
std::string declareUtf8(std::string_view html);
// The cid: URLs the HTML refers to, percent-decoded, as written and lower-cased.
std::set<std::string> htmlCidReferences(std::string_view html);
// The URLs of src, background and href attributes, resolved against the document's <base href>
// or else `base` (RFC 2557 Content-Location matching); each also lower-cased.
std::set<std::string> htmlUrls(std::string_view html, std::string_view base);
// Readable text: tags dropped, script/style/head skipped, entities decoded, blocks on lines.
std::string htmlToText(std::string_view html);

} // namespace eml
