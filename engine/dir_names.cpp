/*
 * Turns folder names from a mail store into names that can be used as directories, and makes
 * directories under names not yet taken. A raw name is first cleaned, then numbered if a caller
 * finds it in use, with both steps keeping to the same byte limit. Comparison works on a separate
 * case-folded key, which is not meant to be a name on disk. Apart from a locale created once, the
 * functions share no state; only the claiming of a directory touches the file system.
 */
#include "engine/dir_names.h"

#include "beneath/output_root.h"
#include "pst/text/utf8.h"

#include <array>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <filesystem>
#include <locale.h>
#include <system_error>

namespace engine {

namespace {

// The caller passes the length n that utf8SequenceLength gave for position i, and it must not be
// 0, since nothing is validated here.
char32_t DecodeAt(std::string_view s, size_t i, size_t n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The mask below would leave only six bits of a single byte, turning 'A' (0x41) into 0x01.
    if (n == 1) {
        return c;
    }
    char32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

void TrimTrailingDotsAndBlanks(std::string& s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) {
        s.pop_back();
    }
}

// Cuts s to at most `limit` bytes without splitting a character (s is well-formed UTF-8 here).
void CutToBytes(std::string& s, size_t limit) {
    if (s.size() <= limit) {
        return;
    }
    size_t end = limit;
    // s[end] is the first byte to be dropped. If it continues a character, the cut moves back to
    // that character's lead byte, so "aé" (61 C3 A9) cut to 2 bytes becomes "a".
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
        --end;
    }
    s.resize(end);
}

char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool IsReservedDeviceName(std::string_view name) {
    // Windows reserves these with any extension too ("con.txt"), and ignores trailing blanks.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    std::string upper;
    for (char c : stem) {
        upper += AsciiUpper(c);
    }
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view r : plain) {
        if (upper == r) {
            return true;
        }
    }
    // COM1 to COM9 and LPT1 to LPT9 match, while COM0 and COM10 do not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

} // namespace

std::string SafeDirectoryName(std::string_view folderName) {
    std::string out;
    out.reserve(folderName.size());
    for (size_t i = 0; i < folderName.size();) {
        const size_t n = pst::text::utf8SequenceLength(folderName, i);
        if (n == 0) {
            // Each malformed byte gives one underscore, and reading resumes at the very next byte.
            out += '_';
            ++i;
            continue;
        }
        if (n == 1) {
            const char c = folderName[i];
            const bool refused = static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '<' || c == '>' ||
                                 c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
                                 c == '*';
            out += refused ? '_' : c;
        } else {
            out.append(folderName.substr(i, n));
        }
        i += n;
    }
    // Names such as "." and ".." become empty here and end as "_", so the result cannot refer to
    // the current or parent directory.
    TrimTrailingDotsAndBlanks(out);
    if (out.empty()) {
        return "_";
    }
    if (IsReservedDeviceName(out)) {
        out.insert(out.begin(), '_');
    }
    // Cutting comes after the underscore is inserted so that the extra byte counts towards the
    // limit. It can expose a new trailing dot or blank, hence the second trim.
    CutToBytes(out, kMaxNameBytes);
    TrimTrailingDotsAndBlanks(out);
    return out.empty() ? "_" : out;
}

std::string NumberedName(std::string_view name, unsigned n) {
    // The suffix is taken off the limit before the base is cut, so the number survives in long
    // names.
    const std::string suffix = " (" + std::to_string(n) + ")";
    std::string base(name);
    CutToBytes(base, kMaxNameBytes - suffix.size());
    TrimTrailingDotsAndBlanks(base);
    return base + suffix;
}

// Root must already end in a separator, as the name is simply appended. The names tried for "Mail"
// are "Mail", "0Mail", "1Mail" and so on.
std::expected<std::string, ClaimFailure> ClaimNumberedDirectory(const std::string& root, const std::string& name) {
    std::string candidate = root + name;
    for (unsigned long k = 0;; ++k) {
        // EEXIST: anything holds the name already, a directory, a file or a dangling link; all
        // mean taken. Made beneath the output folder without following a link.
        const int err = beneath::MakeDirectory(candidate);
        if (err == 0) {
            return candidate;
        }
        if (err != EEXIST) {
            return std::unexpected(ClaimFailure{candidate, err});
        }
        candidate = root + std::to_string(k) + name;
    }
}

std::string CaseFoldKey(std::string_view name) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::string key;
    key.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const size_t n = pst::text::utf8SequenceLength(name, i);
        if (n == 0) {
            // Malformed bytes are kept as they are, so names differing only in them keep different
            // keys.
            key += name[i++];
            continue;
        }
        char32_t cp = DecodeAt(name, i, n);
        if (cp < 0x80) {
            cp = (cp >= 'A' && cp <= 'Z') ? cp - 'A' + 'a' : cp;
        } else if (utf8 != locale_t(nullptr)) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        }
        AppendUtf8(key, cp);
        i += n;
    }
    return key;
}

} // namespace engine
