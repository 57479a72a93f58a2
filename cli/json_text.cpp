/*
 * Turns an ordered JSON value into text in which bytes that are not UTF-8 survive as escapes.
 * JsonText starts the recursive Append at level 0; Append lays out objects and arrays itself and
 * sends both keys and string values through JsonString, which takes the bytes one UTF-8 sequence
 * at a time. The text grows in a single string passed down by reference.
 */
#include "cli/json_text.h"

#include "pst/text/utf8.h"

namespace cli {

namespace {

void AppendHex4(std::string& out, unsigned value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xF];
    }
}

// A negative indent means compact text: newline then adds nothing and no space follows a colon.
// Members stand one level deeper than the bracket that closes them.
void Append(std::string& out, const nlohmann::ordered_json& value, int indent, int level) {
    const auto newline = [&](int depth) {
        if (indent >= 0) {
            out += '\n';
            out.append(size_t(indent) * size_t(depth), ' ');
        }
    };
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            out += first ? "" : ",";
            first = false;
            newline(level + 1);
            out += JsonString(key);
            out += indent >= 0 ? ": " : ":";
            Append(out, member, indent, level + 1);
        }
        newline(level);
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            out += first ? "" : ",";
            first = false;
            newline(level + 1);
            Append(out, element, indent, level + 1);
        }
        newline(level);
        out += ']';
    } else if (value.is_string()) {
        out += JsonString(value.get_ref<const std::string&>());
    } else {
        out += value.dump();
    }
}

} // namespace

std::string JsonString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (size_t i = 0; i < bytes.size();) {
        const size_t n = pst::text::utf8SequenceLength(bytes, i);
        // Just one byte is escaped before the scan resumes, so good text right after a stray byte
        // still comes out as it stands.
        if (n == 0) {
            AppendHex4(out, 0xDC00u + static_cast<unsigned char>(bytes[i]));
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        const char c = bytes[i++];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // DEL (0x7F) lies above this limit and goes out unescaped, as JSON allows.
            if (static_cast<unsigned char>(c) < 0x20) {
                AppendHex4(out, static_cast<unsigned char>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string JsonText(const nlohmann::ordered_json& doc, int indent) {
    std::string out;
    Append(out, doc, indent, 0);
    return out;
}

} // namespace cli
