#pragma once
// Windows code pages to Unicode: the one decoder of 8-bit text for the whole product (store and
// folder names, item, recipient and attachment strings, RTF and HTML bytes).
//
// Decoding is glibc's iconv, through converters kept open per thread (an iconv_t carries state
// and may not be shared between threads). A decode with one code page is strict: a byte sequence
// that page does not define fails the whole string, so that a chain of candidates can try the
// next one; the chain's last resort, windows-1252, accepts every byte. Nothing is passed through
// undecoded and every result is well-formed UTF-8.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pst::text {

// The iconv charset that decodes a code page (a superset where Windows' own table is one: CP932
// for Shift-JIS, CP936 for GB2312, ...); empty for unknown, UTF-16 and placeholder pages.
std::optional<std::string_view> iconvName(uint32_t codePage);
// Whether 8-bit text can be decoded with the code page.
bool isTextCodePage(uint32_t codePage);

// The Windows ANSI code page of the same script as an Internet code page (ISO-8859-5 -> 1251,
// EUC-JP and ISO-2022-JP -> 932, the ANSI pages themselves -> themselves); empty for pages that
// say nothing about the script of 8-bit strings (UTF-8, UTF-7, UTF-16, unknown).
std::optional<uint32_t> ansiCodePageOf(uint32_t codePage);
// The ANSI code page Windows uses for a locale (LCID); empty for locales that have none
// (Unicode-only languages) and unknown ones.
std::optional<uint32_t> ansiCodePageOfLocale(uint32_t lcid);

// A code page for a MIME or HTML charset label ("windows-1251", "shift_jis", "utf-8", ...).
std::optional<uint32_t> codePageForLabel(std::string_view label);
// A code page as a user names it: a number ("932") or a label ("cp932", "windows-1251",
// "shift_jis"); empty when it is none the decoder knows.
std::optional<uint32_t> parseCodePage(std::string_view userText);

// The bytes as UTF-8 in exactly this code page; empty when a byte sequence is not valid in it or
// the page is unknown.
std::optional<std::string> decode(std::string_view bytes, uint32_t codePage);
// The first code page of `chain` in which the bytes are valid decodes them; when none is,
// windows-1252, with the five bytes it leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) read as
// the C1 controls of the same value, as Windows itself reads them.
std::string decodeChain(std::string_view bytes, std::span<const uint32_t> chain);
// The same, appended to `out`: a caller that gathers text from many short runs spares a string each.
void appendDecodedChain(std::string& out, std::string_view bytes, std::span<const uint32_t> chain);
// Whether every byte is below 0x80.
bool allAscii(std::string_view bytes);
// Whether ASCII bytes read as themselves in every page of `chain` the decoder knows, none of
// them keeping a state from one byte to the next. Then bytes that begin with a run of ASCII
// decode as that run followed by the rest decoded alone.
bool keepsAscii(std::span<const uint32_t> chain);

} // namespace pst::text
