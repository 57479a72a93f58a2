#pragma once
// RTF bodies after decompression ([MS-OXRTFEX]): recognises RTF that encapsulates HTML
// (\fromhtml1) or plain text (\fromtext) and recovers the original, and extracts a best-effort
// plain text from native RTF. The input is untrusted: groups may be unbalanced, numbers huge,
// \bin lengths past the end; none of that reads outside the input or recurses.
#include <optional>
#include <string>
#include <string_view>

namespace eml {

enum class RtfKind { Html, Text, Native };

struct RtfContent {
    RtfKind kind = RtfKind::Native;
    std::string text; // UTF-8: the HTML, the text, or the text extracted from native RTF
};

// Not RTF at all (no "{\rtf") gives an empty Native result.
RtfContent interpretRtf(std::string_view rtf);

// The kind interpretRtf would give, read from the header alone (the first 4 KiB at most), for a
// caller that needs the text only in some cases; nullopt for what is not RTF at all.
std::optional<RtfKind> rtfKind(std::string_view rtf);

} // namespace eml
