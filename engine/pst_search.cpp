#include "engine/pst_search.h"

#include <string>
#include <system_error>
#include <vector>

namespace engine {

namespace fs = std::filesystem;

namespace {

// The text after the last dot, in lower case; empty for a name without a dot or with a longer one.
std::string LowerExtension3(std::string_view fileName) {
    const size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || fileName.size() - dot - 1 != 3) {
        return {};
    }
    std::string ext(fileName.substr(dot + 1));
    for (char& c : ext) {
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return ext;
}

} // namespace

bool IsPstFileName(std::string_view fileName) {
    return LowerExtension3(fileName) == "pst";
}

bool IsOutlookDataFileName(std::string_view fileName) {
    const std::string ext = LowerExtension3(fileName);
    return ext == "pst" || ext == "ost";
}

bool SearchPstFiles(const fs::path& folder, const PstFoundFn& found, const KeepGoingFn& keepGoing,
                    NameMatchFn matches) {
    // An explicit stack of open listings instead of recursion: a tree may be deep enough that one
    // stack frame per level would matter, and each level still holds only its one listing.
    std::vector<fs::directory_iterator> levels;
    std::error_code ec;
    fs::directory_iterator first(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        return true;
    }
    levels.push_back(std::move(first));

    while (!levels.empty()) {
        fs::directory_iterator& it = levels.back();
        if (it == fs::directory_iterator()) {
            levels.pop_back();
            if (!levels.empty()) {
                levels.back().increment(ec);
                if (ec) {
                    // The parent's listing broke off; what it had not yet given is lost to us.
                    levels.back() = fs::directory_iterator();
                }
            }
            continue;
        }
        if (keepGoing && !keepGoing()) {
            return false;
        }
        const fs::directory_entry& entry = *it;
        const fs::file_status own = entry.symlink_status(ec);
        if (!ec && fs::is_directory(own)) {
            fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, ec);
            if (!ec) {
                // The parent's iterator is advanced when the subfolder's listing ends.
                levels.push_back(std::move(sub));
                continue;
            }
        } else if (!ec && matches(entry.path().filename().native())) {
            const bool isFile =
                fs::is_regular_file(own) || (fs::is_symlink(own) && fs::is_regular_file(entry.status(ec)));
            if (isFile && !found(entry.path())) {
                return false;
            }
        }
        it.increment(ec);
        if (ec) {
            it = fs::directory_iterator();
        }
    }
    return true;
}

} // namespace engine
