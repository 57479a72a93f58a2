#include "container/folder_names.h"

#include "engine/dir_names.h"
#include "beneath/output_root.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

bool IsKind(const std::string& path, mode_t kind) {
    struct stat st {};
    return beneath::StatNoFollow(path, st) != 0 || (st.st_mode & S_IFMT) == kind;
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
    // No hidden file, and no name an IMAP server takes for a user's home.
    if (name.starts_with('.') || name.starts_with('~')) {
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
        const std::string sbd = parent + candidate + std::string(kSbd);
        const bool there = reuse_ ? !(IsKind(parent + candidate, S_IFREG) && IsKind(sbd, S_IFDIR))
                                  : Exists(parent + candidate) || Exists(sbd);
        if (!taken.contains(folded) && !taken.contains(folded + std::string(kSbd)) && !there) {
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

std::string ImapUtf7(std::string_view utf8) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string out;
    std::vector<uint16_t> units; // the run of UTF-16 code units waiting for its base64
    auto flush = [&] {
        if (units.empty()) {
            return;
        }
        out += '&';
        uint32_t bits = 0;
        int held = 0;
        for (const uint16_t u : units) {
            bits = (bits << 16) | u;
            held += 16;
            while (held >= 6) {
                held -= 6;
                out += kAlphabet[(bits >> held) & 0x3F];
            }
            bits &= (1u << held) - 1;
        }
        if (held > 0) {
            out += kAlphabet[(bits << (6 - held)) & 0x3F];
        }
        out += '-';
        units.clear();
    };
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead >= 0x20 && lead < 0x7F) {
            flush();
            out += lead == '&' ? std::string("&-") : std::string(1, char(lead));
            ++i;
            continue;
        }
        // Anything else, controls too, goes as UTF-16; a byte that starts no UTF-8 sequence
        // stands for itself (Latin-1), so every input has an encoding.
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        uint32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
        size_t k = 1;
        for (; k < length && i + k < utf8.size() && (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        if (k < length || cp > 0x10FFFF) {
            cp = lead;
            k = 1;
        }
        i += k;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(uint16_t(0xD800 + (cp >> 10)));
            units.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(uint16_t(cp));
        }
    }
    flush();
    return out;
}

std::string MaildirTree::Name(const std::string& base, const std::string& key, const std::string& stem,
                              std::string_view level) {
    if (auto it = paths_.find(key); it != paths_.end()) {
        return it->second;
    }
    std::string piece = MailboxLevelName(level);
    for (char& c : piece) {
        if (c == '.') {
            c = '_';
        }
    }
    std::set<std::string>& taken = taken_[base];
    // Only the store's Inbox is the INBOX; another folder of that name is numbered.
    taken.insert(".inbox");
    const size_t room = engine::kMaxNameBytes - stem.size();
    std::string candidate;
    // Numbers passed over once are not tried again (many siblings of one name).
    unsigned& next = next_[base + '\n' + stem + engine::CaseFoldKey(piece)];
    for (unsigned k = std::max(next, 1u);; ++k) {
        next = k + 1;
        // Cut in the name as the store has it, until its encoded form fits.
        size_t fit = room;
        std::string encoded;
        while (true) {
            const std::string numbered = Numbered(piece, k, fit);
            encoded = names_ == Names::ImapUtf7 ? ImapUtf7(numbered) : numbered;
            if (encoded.size() <= room || fit <= 8) {
                break;
            }
            fit -= std::min(fit - 8, std::max<size_t>(1, (encoded.size() - room + 1) / 2));
        }
        candidate = stem + encoded;
        const std::string folded = engine::CaseFoldKey(candidate);
        const bool there = reuse_ ? !IsKind(base + candidate, S_IFDIR) : Exists(base + candidate);
        if (!taken.contains(folded) && !there) {
            taken.insert(folded);
            break;
        }
    }
    return paths_[key] = candidate;
}

namespace {

// Maildir++ marks a folder below the top with this empty file (Courier and Dovecot look for it).
bool MakeFolderMaildir(const std::string& base, const std::string& name) {
    const std::string dir = base + name + "/";
    if (!MakeDirectory(base + name) || !MakeMaildir(dir)) {
        return false;
    }
    (void)beneath::OpenFile(dir + "maildirfolder", O_WRONLY | O_CREAT);
    return true;
}

} // namespace

std::string MaildirTree::FolderDirectory(const std::string& base, const std::string& display) {
    if (!MakeMaildir(base)) {
        return {};
    }
    const std::vector<std::string> levels = Levels(display);
    if (levels.size() == 1) {
        // The store's top folder: the INBOX is the store's Inbox, so its own items get a folder
        // of the top level named after the store.
        const std::string name = Name(base, base + '\n' + display, ".", levels[0]);
        return MakeFolderMaildir(base, name) ? base + name + "/" : std::string();
    }
    std::string name;
    bool inInbox = false;
    std::string prefix = levels[0];
    // Every level is a Maildir of its own, items or not, so readers that list folders show each.
    for (size_t i = 1; i < levels.size(); ++i) {
        prefix += "\\" + levels[i];
        const std::string key = base + '\n' + prefix;
        if (i == 1 && !paths_.contains(key) && engine::CaseFoldKey(levels[i]) == "inbox" &&
            inboxTaken_.insert(base).second) {
            paths_[key] = "";
        }
        if (auto it = paths_.find(key); it != paths_.end() && it->second.empty()) {
            name.clear();
            inInbox = true;
            continue;
        }
        // A name too long to go below its parent's becomes a folder of the top level.
        std::string stem = inInbox ? std::string(".INBOX.") : name + ".";
        if (stem.size() + 16 > engine::kMaxNameBytes) {
            stem = ".";
        }
        name = Name(base, key, stem, levels[i]);
        inInbox = false;
        if (!MakeFolderMaildir(base, name)) {
            return {};
        }
    }
    return name.empty() ? base : base + name + "/";
}

} // namespace container
