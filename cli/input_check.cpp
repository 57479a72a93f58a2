#include "cli/input_check.h"

#include "pst/store.h"
#include "pst/text/codepage.h"

#include <system_error>

namespace cli {

namespace fs = std::filesystem;

std::optional<std::string> CheckPstFile(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return "cannot be read: " + ec.message();
        }
        return std::string("no such file");
    }
    if (fs::is_directory(status)) {
        return std::string("is a folder, not a PST file (use --search to convert the PST files in a folder)");
    }
    if (!fs::is_regular_file(status)) {
        return std::string("is not a regular file");
    }
    // Opening reads the header and nothing more, whatever the file's size.
    auto opened = pst::Store::open(file);
    if (opened) {
        return std::nullopt;
    }
    switch (opened.error().code) {
    case pst::ErrorCode::NotPst:
        return std::string("not a PST or OST file");
    case pst::ErrorCode::Io:
        return "cannot be read: " + opened.error().message;
    case pst::ErrorCode::Unsupported:
        return "a kind of PST file this program cannot read: " + opened.error().message;
    default:
        return "damaged: " + opened.error().describe();
    }
}

std::expected<uint32_t, std::string> CodePageOption(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return std::unexpected(std::string("--codepage needs a code page"));
    }
    if (auto cp = pst::text::parseCodePage(*value)) {
        return *cp;
    }
    return std::unexpected("--codepage: unknown code page \"" + *value +
                           "\" (give a number such as 932 or a name such as cp932 or windows-1251)");
}

} // namespace cli
