#pragma once
// RTF bodies after decompression ([MS-OXRTFEX]): recognises RTF that encapsulates HTML
// (\fromhtml1) or plain text (\fromtext) and recovers the original, and extracts a best-effort
// plain text from native RTF. The input is untrusted: groups may be unbalanced, numbers huge,
// \bin lengths past the end; none of that reads outside the input or recurses.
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

} // namespace eml
