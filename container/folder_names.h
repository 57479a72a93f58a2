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
    // Resuming a run's output: what is already there with the form this tree gives its folders is
    // the earlier run's and names the same folders again, rather than being numbered around.
    void ReuseExisting(bool on) { reuse_ = on; }

private:
    bool reuse_ = false;
    std::string Level(const std::string& parent, const std::string& key, std::string_view name);
    std::map<std::string, std::string> levels_;             // base + prefix -> the level's file
    std::map<std::string, std::set<std::string>> taken_;    // per directory, case-folded names
    std::map<std::string, unsigned> next_;                  // per directory and name: next number
};

// Maildir++ as IMAP servers read it (Dovecot's and Courier's default layout): the Maildir at
// `base` is the INBOX and holds the items of the store's Inbox (its first folder of the top level
// named "Inbox" in any letter case), whose subfolders are `.INBOX.Sub`; every other folder is
// `base`/.Level1.Level2 (the levels joined by dots, a dot inside a name written '_'). The items of
// the store's top folder go to a folder named after the store. Names a server keeps for itself
// are not given to any other folder: INBOX in any case at the top, a leading '~'.
class MaildirTree {
public:
    enum class Names {
        ImapUtf7, // modified UTF-7 (RFC 3501 5.1.3), the names of Maildir++ and Dovecot's default
        Utf8,     // UTF-8, as mutt, notmuch and mu show them; Dovecot reads them with :UTF-8
    };
    explicit MaildirTree(Names names = Names::ImapUtf7) : names_(names) {}
    // The Maildir directory (ending in a separator) of folder `display`, with its cur, new and
    // tmp directories made (and the Maildir++ "maildirfolder" mark below the top); the top's
    // directories are made too. "" when they cannot be made.
    std::string FolderDirectory(const std::string& base, const std::string& display);
    // As MboxTree::ReuseExisting: a directory already there is the earlier run's folder.
    void ReuseExisting(bool on) { reuse_ = on; }

private:
    bool reuse_ = false;
    std::string Name(const std::string& base, const std::string& key, const std::string& stem,
                     std::string_view level);
    Names names_;
    std::map<std::string, std::string> paths_;           // base + prefix -> ".A.B", or "" for the INBOX
    std::map<std::string, std::set<std::string>> taken_; // per base, case-folded names
    std::map<std::string, unsigned> next_;               // per base and name: the next number
    std::set<std::string> inboxTaken_;                   // bases whose INBOX a folder holds
};

// `utf8` in modified UTF-7, the form of IMAP mailbox names: printable ASCII stays, '&' is "&-",
// everything else is "&" + base64 (with ',' for '/') of its UTF-16 + "-".
[[nodiscard]] std::string ImapUtf7(std::string_view utf8);

// One level's name as a file name of the mbox tree (also the start of a Maildir++ level).
[[nodiscard]] std::string MailboxLevelName(std::string_view folderName);

// Makes cur/, new/ and tmp/ in `dir`; false when one cannot be made.
[[nodiscard]] bool MakeMaildir(const std::string& dir);

} // namespace container
