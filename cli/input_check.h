#pragma once
// Checks of what the command line names before anything is done with it. A file before anything is done with
// it: it must exist, be a regular file, and hold an Outlook data file by its content (the extension is not
// looked at, so an .ost or a renamed file is taken and a .pst holding something else is not).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

// Empty when the file can be read as a PST or OST file; otherwise one line saying what is wrong,
// e.g. "no such file", "not a PST or OST file", "cannot be read: permission denied".
[[nodiscard]] std::optional<std::string> CheckPstFile(const std::filesystem::path& file);

// The value of --codepage as a code page, or one line saying why it is none.
[[nodiscard]] std::expected<uint32_t, std::string> CodePageOption(const std::optional<std::string>& value);

} // namespace cli
