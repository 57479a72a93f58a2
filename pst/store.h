#pragma once
// An Outlook data file (PST or OST, ANSI, Unicode or Unicode with 4 KiB pages) opened for reading.
//
// Opening reads the header and nothing more. Listing folders reads folder nodes and their tables,
// never a message; a message reads only its own node and subnodes; attachment data is streamed
// block by block. Every structure is checked before use (see ndb.h and ltp.h); a damaged block
// makes only the object that needs it fail, and problems that need not stop reading go to the
// WarningSink. Memory use does not grow with the file: a few megabytes of block cache plus the
// object being read.
#include "pst/error.h"
#include "pst/format.h"
#include "pst/io.h"
#include "pst/message.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pst {

namespace ndb {
class Ndb;
}

struct FolderInfo {
    uint32_t nid = 0;
    std::string name;          // UTF-8 (8-bit names of ANSI files are decoded with the store's code page)
    uint32_t contentCount = 0; // rows of the contents table, which is what contents() returns
    bool hasSubfolders = false;
    std::string containerClass; // "IPF.Note", ...; "" when the folder has none
};

class Store {
public:
    [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path,
                                                             WarningSink warn = {});
    // Same over bytes in memory (the store keeps its own copy).
    [[nodiscard]] static Result<std::unique_ptr<Store>> openMemory(std::span<const uint8_t> bytes,
                                                                   WarningSink warn = {});
    // Another Store over the same open file (a duplicate of the descriptor, never the path opened
    // again, which may by now name another file), with caches of its own.
    // A Store is for one thread at a time; this one may be used on another thread while this
    // Store is in use, and either may be destroyed first. Its warnings go to `warn`, not to this
    // Store's sink, which another thread would call without a lock. Fails when the file can no
    // longer be shared (no descriptor left) or its header no longer reads.
    [[nodiscard]] Result<std::unique_ptr<Store>> openAnother(WarningSink warn = {}) const;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Format format() const;
    Encryption encryption() const;
    uint64_t fileSize() const;

    std::string displayName();                     // "" when the store has none
    [[nodiscard]] Result<FolderInfo> rootFolder(); // top of the personal folders (IPM subtree)
    [[nodiscard]] Result<FolderInfo> folder(uint32_t nid);
    // Immediate subfolders in hierarchy table order. A row naming the folder itself or one of
    // the folders above it (as met walking down from rootFolder()) is left out with a warning.
    [[nodiscard]] Result<std::vector<FolderInfo>> subfolders(uint32_t folderNid);
    // Message NIDs in contents table order; associated (FAI) items are not in it. A contents table
    // that is damaged is replaced, with a warning, by the messages whose node names the folder as
    // its parent (in NID order); the same goes for subfolders() and the hierarchy table.
    [[nodiscard]] Result<std::vector<uint32_t>> contents(uint32_t folderNid);
    // Every message node of the file (not embedded, not associated), in NID order, whether a
    // folder lists it or not: one walk of the node B-tree, whose unreadable pages are warned of.
    [[nodiscard]] Result<std::vector<uint32_t>> messageNodes();
    // Those of them that no folder reached from the root folder (the personal folders and the
    // store's own folders beside them) lists: deleted but not purged, or cut off by damage.
    [[nodiscard]] Result<std::vector<uint32_t>> unlistedMessages();
    [[nodiscard]] Result<Message> message(uint32_t nid);
    // The code page of the store's own 8-bit strings (store and folder names, which carry none)
    // and the one its items fall back on: the one set, else what the store says of itself, else
    // the code page most items of a small sample name, else its locale's. Empty when none is
    // known (windows-1252 is then used) and for Unicode files.
    std::optional<uint32_t> codePage();
    // A code page the user knows better; takes effect for names read after the call.
    void setCodePage(uint32_t codePage);

    // Embedded messages deeper than this are refused.
    static constexpr int kMaxEmbeddingDepth = 32;

    // Rows of a recipient table read into a message; the rest are left out and reported as lost
    // content of the item. Far beyond what a mail system delivers (a few hundred to a thousand
    // recipients a message) and what a mail program's headers take (To and Cc of this many
    // addresses already run to about half a megabyte), while the rows kept and the headers made
    // of them stay a few megabytes whatever the table claims.
    static constexpr size_t kMaxRecipients = 10000;

private:
    explicit Store(std::shared_ptr<ndb::Ndb> ndb);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string_view formatName(Format f);         // "ANSI" | "Unicode" | "Unicode-4K"
std::string_view encryptionName(Encryption e); // "none" | "permute" | "cyclic"

} // namespace pst
