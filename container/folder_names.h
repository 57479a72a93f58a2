#pragma once
// Where each store folder goes in the two mailbox layouts. A folder's display path
// ("Archive\Inbox\Sub": the store, then each level) is split at its backslashes; each name comes
// from the PST file and is untrusted, so it is made a safe name first (engine/dir_names.h), and
// never starts with a dot (no hidden files, no "..", no clash with Maildir++'s separator).
// Siblings whose names would be the same, letter case aside, or that would meet something already
// on disk, are numbered " (2)", " (3)", ...
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace container {

// Thunderbird's own layout of mbox folders: a folder is a file named after it (no extension) and
// its subfolders are in the directory NAME.sbd beside that file; the store is the top level.
class MboxTree {
public:
    // The mbox file of folder `display` of the file whose output directory is `base` (ending in
    // a separator). Makes the .sbd directories above it, each with its folder's file (empty when
    // that folder has no items of its own), so every level reads as a folder. "" when a directory
    // cannot be made.
    std::string FolderFile(const std::string& base, const std::string& display);

private:
    std::string Level(const std::string& parent, const std::string& key, std::string_view name);
    std::map<std::string, std::string> levels_;             // base + prefix -> the level's file
    std::map<std::string, std::set<std::string>> taken_;    // per directory, case-folded names
    std::map<std::string, unsigned> next_;                  // per directory and name: next number
};

// Maildir++: the store's top folder is the Maildir at `base`, every folder below it the Maildir
// `base`/.Level1.Level2 (the levels joined by dots, a dot inside a name written '_').
class MaildirTree {
public:
    // The Maildir directory (ending in a separator) of folder `display`, with its cur, new and
    // tmp directories made (and the Maildir++ "maildirfolder" mark below the top); the top's
    // directories are made too. "" when they cannot be made.
    std::string FolderDirectory(const std::string& base, const std::string& display);

private:
    std::string Name(const std::string& base, const std::string& key, const std::string& parentName,
                     std::string_view level);
    std::map<std::string, std::string> names_;           // base + prefix -> ".A.B"
    std::map<std::string, std::set<std::string>> taken_; // per base, case-folded names
    std::map<std::string, unsigned> next_;               // per base and name: the next number
};

// One level's name as a file name of the mbox tree (also the start of a Maildir++ level).
[[nodiscard]] std::string MailboxLevelName(std::string_view folderName);

// Makes cur/, new/ and tmp/ in `dir`; false when one cannot be made.
[[nodiscard]] bool MakeMaildir(const std::string& dir);

} // namespace container
