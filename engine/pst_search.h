#pragma once
// The folder search of the file list page and of `tarnwick convert --search`: every PST file in a
// folder and in all folders below it. A file matches when the text after the last dot of its name
// is "pst" in any letter case. Hidden entries are visited like any other. Links to folders are not
// followed, so a link that points back up the tree cannot make the walk loop; a link to a file is
// taken for the file it points to.
#include <filesystem>
#include <functional>
#include <string_view>

namespace engine {

// True when the text after the last dot of `fileName` equals "pst" without regard to case
// ("a.PST", ".pst"); a name without a dot never matches.
[[nodiscard]] bool IsPstFileName(std::string_view fileName);
// The same for "pst" or "ost": the names of Outlook data files, which the desktop program's search
// also lists.
[[nodiscard]] bool IsOutlookDataFileName(std::string_view fileName);
using NameMatchFn = bool (*)(std::string_view fileName);

// Called with the full path of each PST file found (the folder's path, a separator, the name).
// Returning false ends the whole search.
using PstFoundFn = std::function<bool(const std::filesystem::path&)>;
// Tested before every entry on every level; returning false ends the whole search at once.
using KeepGoingFn = std::function<bool()>;

// Depth first: each subfolder is searched as soon as the listing of its parent reaches it, and the
// entries of a folder come in the order the file system lists them. A folder that cannot be listed
// contributes nothing and the search goes on with the next entry of its parent. Returns false when
// the search was ended by `keepGoing` or `found`, true when it went through the whole tree.
// `matches` tells which file names are found.
bool SearchPstFiles(const std::filesystem::path& folder, const PstFoundFn& found,
                    const KeepGoingFn& keepGoing = {}, NameMatchFn matches = IsPstFileName);

} // namespace engine
