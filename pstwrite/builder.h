#pragma once
// Writes Outlook personal folder files (.pst) from the shared message model: the fixtures of the
// reader, EML and engine tests, the demo store and the benchmark store.
//
// Messages are written to disk as they are added (bodies, tables and attachment data never pile
// up in memory); folders and their tables are written by write(), which then adds the B-trees,
// the allocation maps and the header. The same calls give the same bytes.
#include "pst/error.h"
#include "pst/format.h"
#include "pst/message.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace pstwrite {

// One defect per file, for the reader's defences. Each leaves every other structure intact
// (CRCs of damaged pages are recomputed unless the CRC is the damage).
enum class Damage {
    None,
    NbtWrongLevel,    // the first leaf page of the node B-tree claims cLevel 1
    BbtWrongLevel,    // the same in the block B-tree
    NbtCycle,         // the last entry of the node B-tree's root points back at the root
    BbtCycle,         // the same in the block B-tree
    BadPageCount,     // the first node B-tree leaf claims cEnt = cEntMax + 1
    BlockPastEof,     // the BBT entry of the first message's data block points past the end
    Truncated,        // the file is cut in half: ibFileEof is past its end, B-tree roots are gone
    TruncatedTail,    // only the unused tail is cut: everything is reachable, ibFileEof is wrong
    BadRowCount,      // the first non-empty contents table lists a row past its row matrix
    BadXBlockTotal,   // the first XBLOCK's lcbTotal is one more than its blocks hold
    BadHeapSignature, // the first message's heap has bSig 0xED instead of 0xEC
    BadBlockCrc,      // the first message's data block has a wrong dwCRC
    BadPageCrc,       // the node B-tree root page has a wrong dwCRC
    BadHeaderCrc,     // the header's dwCRCPartial is wrong
    BadPageType,      // the first node B-tree leaf's ptypeRepeat is wrong (its ptype is right)
    UnlistedMessage,  // the first non-empty contents table leaves out its last message, whose node
                      // stays: a message deleted but not purged
    BadTopFolder,     // the root folder and the top of the personal folders have heaps with bSig
                      // 0xED (as a zeroed run over both): their own properties are unreadable,
                      // their tables are sound
    BadNameMapCrc,    // the name-to-id map's data block has a wrong dwCRC (the messages' do not)
    TruncatedAtNbtRoot, // cut where the node B-tree's root page starts: its leaves and every block
                        // are whole, the block B-tree (written after it) is gone
    BadBbtRoot,         // the block B-tree's root page is zeroed, as by a zeroed run
    NameMapBbtLeafCrc,  // the block B-tree leaf page that holds the name-to-id map's data block has
                        // a wrong dwCRC (the map's block itself is sound)
    NameMapNbtLeafCrc,  // the node B-tree leaf page that holds the name-to-id map's node has a
                        // wrong dwCRC
};

struct Options {
    pst::Format format = pst::Format::Unicode; // Unicode4K is refused by write()
    pst::Encryption encryption = pst::Encryption::None;
    Damage damage = Damage::None;
    // The code page of an ANSI file's own strings (store and folder names); the strings of
    // messages are written as the caller gives them.
    uint32_t codePage = 1252;
    // Where the file grows while messages are added; write() moves it to its place, which is a
    // rename when both are on the same file system. Empty: the system's temporary folder.
    std::filesystem::path spoolDirectory = {};
};

class StoreBuilder {
public:
    explicit StoreBuilder(std::string displayName, Options = {});
    ~StoreBuilder();
    StoreBuilder(const StoreBuilder&) = delete;
    StoreBuilder& operator=(const StoreBuilder&) = delete;

    // NID of the top of the personal folders (the IPM subtree), the parent of the mail folders.
    uint32_t root() const;
    // Any name is kept as given: empty, repeated among siblings, with path characters, long.
    uint32_t addFolder(uint32_t parent, std::string name, std::string containerClass = "IPF.Note");
    // Writes the message (properties, recipients, attachments, embedded messages) at once and
    // returns its NID. Attachment data is streamed from Attachment::openData. An unknown folder
    // or a failing stream is reported by write().
    uint32_t addMessage(uint32_t folder, const pst::Message& m);
    // A folder-associated item (view, rule): in the associated contents table, not an item.
    uint32_t addAssociated(uint32_t folder, const pst::Message& m);

    // Finishes the file and puts it at `path`. Later calls copy the finished file.
    pst::Result<void> write(const std::filesystem::path& path);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// PR_RTF_COMPRESSED for an RTF text, in the compressed form mail clients store.
pst::Bytes compressedRtf(std::string_view rtf);

} // namespace pstwrite
