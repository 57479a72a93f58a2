#include "container/folder_names.h"

#include "engine/dir_names.h"
#include "beneath/output_root.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace container {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSbd = ".sbd";

// At most `max` bytes of `name`, cut where a UTF-8 character starts, without a trailing dot or
// blank (names some file systems refuse).
std::string Fit(std::string name, size_t max) {
    if (name.size() > max) {
        size_t cut = max;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    return name.empty() ? std::string("_") : name;
}

std::string Numbered(const std::string& base, unsigned k, size_t max) {
    if (k < 2) {
        return Fit(base, max);
    }
    const std::string suffix = " (" + std::to_string(k) + ")";
    return Fit(base, max - suffix.size()) + suffix;
}

// Whether anything holds `path`. Only a name that is there counts: a look that fails for another
// reason (a path too long, a link on the way) says nothing of the name, and taking it for "taken"
// would try numbered names forever; making the folder then fails with the reason.
bool Exists(const std::string& path) {
    struct stat st {};
    return beneath::StatNoFollow(path, st) == 0;
}

bool EndsNoCase(std::string_view name, std::string_view end) {
    return name.size() >= end.size() && engine::CaseFoldKey(name.substr(name.size() - end.size())) == end;
}

std::vector<std::string> Levels(const std::string& display) {
    std::vector<std::string> levels;
    size_t begin = 0;
    while (true) {
        const size_t slash = display.find('\\', begin);
        levels.push_back(display.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin));
        if (slash == std::string::npos) {
            return levels;
        }
        begin = slash + 1;
    }
}

bool MakeDirectory(const std::string& path) {
    struct stat st {};
    const int err = beneath::MakeDirectory(path);
    return err == 0 || (err == EEXIST && beneath::StatNoFollow(path, st) == 0 && S_ISDIR(st.st_mode));
}

} // namespace

std::string MailboxLevelName(std::string_view folderName) {
    std::string name = engine::SafeDirectoryName(folderName);
    if (name.starts_with('.')) {
        name[0] = '_';
    }
    // Thunderbird takes NAME.sbd for a folder's subfolders and NAME.msf for its index.
    if (EndsNoCase(name, kSbd) || EndsNoCase(name, ".msf")) {
        name += '_';
    }
    return name;
}

bool MakeMaildir(const std::string& dir) {
    return MakeDirectory(dir + "cur") && MakeDirectory(dir + "new") && MakeDirectory(dir + "tmp");
}

std::string MboxTree::Level(const std::string& parent, const std::string& key, std::string_view name) {
    if (auto it = levels_.find(key); it != levels_.end()) {
        return it->second;
    }
    const std::string base = MailboxLevelName(name);
    std::set<std::string>& taken = taken_[parent];
    const size_t max = engine::kMaxNameBytes - kSbd.size(); // room for the .sbd beside it
    std::string candidate;
    // Numbers passed over once are not tried again (many siblings of one name).
    unsigned& next = next_[parent + '\n' + engine::CaseFoldKey(base)];
    for (unsigned k = std::max(next, 1u);; ++k) {
        next = k + 1;
        candidate = Numbered(base, k, max);
        const std::string folded = engine::CaseFoldKey(candidate);
        if (!taken.contains(folded) && !taken.contains(folded + std::string(kSbd)) &&
            !Exists(parent + candidate) && !Exists(parent + candidate + std::string(kSbd))) {
            taken.insert(folded);
            taken.insert(folded + std::string(kSbd));
            break;
        }
    }
    return levels_[key] = parent + candidate;
}

std::string MboxTree::FolderFile(const std::string& base, const std::string& display) {
    const std::vector<std::string> levels = Levels(display);
    std::string parent = base;
    std::string prefix;
    for (size_t i = 0; i < levels.size(); ++i) {
        prefix += (i == 0 ? "" : "\\") + levels[i];
        const std::string file = Level(parent, base + '\n' + prefix, levels[i]);
        if (i + 1 == levels.size()) {
            return file;
        }
        // Folders are exported before their subfolders, so a folder without a file by now has
        // no items of its own: an empty file shows it as a folder all the same.
        (void)beneath::OpenFile(file, O_WRONLY | O_CREAT | O_EXCL);
        if (!MakeDirectory(file + std::string(kSbd))) {
            return {};
        }
        parent = file + std::string(kSbd) + "/";
    }
    return {};
}

std::string MaildirTree::Name(const std::string& base, const std::string& key, const std::string& parentName,
                              std::string_view level) {
    if (auto it = names_.find(key); it != names_.end()) {
        return it->second;
    }
    std::string piece = MailboxLevelName(level);
    for (char& c : piece) {
        if (c == '.') {
            c = '_';
        }
    }
    // A name too long to go below its parent's becomes a folder of the top level.
    std::string stem = parentName + ".";
    if (stem.size() + 16 > engine::kMaxNameBytes) {
        stem = ".";
    }
    std::set<std::string>& taken = taken_[base];
    std::string candidate;
    unsigned& next = next_[base + '\n' + stem + engine::CaseFoldKey(piece)];
    for (unsigned k = std::max(next, 1u);; ++k) {
        next = k + 1;
        candidate = stem + Numbered(piece, k, engine::kMaxNameBytes - stem.size());
        const std::string folded = engine::CaseFoldKey(candidate);
        if (!taken.contains(folded) && !Exists(base + candidate)) {
            taken.insert(folded);
            break;
        }
    }
    return names_[key] = candidate;
}

std::string MaildirTree::FolderDirectory(const std::string& base, const std::string& display) {
    if (!MakeMaildir(base)) {
        return {};
    }
    const std::vector<std::string> levels = Levels(display);
    std::string name;
    std::string prefix = levels[0];
    // Every level is a Maildir of its own, items or not, so readers that list folders show each.
    for (size_t i = 1; i < levels.size(); ++i) {
        prefix += "\\" + levels[i];
        name = Name(base, base + '\n' + prefix, name, levels[i]);
        const std::string dir = base + name + "/";
        if (!MakeDirectory(base + name) || !MakeMaildir(dir)) {
            return {};
        }
        // Maildir++ marks a folder below the top with this empty file (Courier and Dovecot look
        // for it).
        (void)beneath::OpenFile(dir + "maildirfolder", O_WRONLY | O_CREAT);
    }
    return name.empty() ? base : base + name + "/";
}

} // namespace container
