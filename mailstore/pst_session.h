#pragma once
// The product's mail store: the operations of mailstore.h over the PST reader and the EML writer.
//
// - Root folder: the top of the personal folders. Its path is two backslashes and the store's
//   display name (or, when the store has none, the file's name without its extension); each
//   folder below adds a backslash and its name.
// - A backslash inside a name is written %5C in the path, and a folder whose path would equal an
//   earlier sibling's gets " (2)", " (3)", ... behind its name there, so every path names one
//   folder and FolderByPath gives back exactly the folder the path came from.
// - Items: the folder's contents table in table order, associated items left out. Item text: the
//   message class ("IPM.Note" where the item names none). Item date: delivery, else submit, else
//   creation, else last modification time, in local time, as an OLE date; 0 when it has none.
// - Save as file: RFC 822 through eml/, written completely beside the target first and then put
//   in place only if nothing of that name exists.
// - Damage the reader meets while an item is read and saved is that item's (Item::Damage);
//   damage met elsewhere is the store's (Store::TakeDamage). A folder table that is damaged is
//   replaced by the nodes that name the folder as parent (pst::Store::contents).
// - Workers read and compose the items of the folder being exported ahead of the engine
//   (mailstore/lookahead.h); the answers and files are the same with or without them.
#include "mailstore/lookahead.h"
#include "mailstore/mailstore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mailstore {

// Workers worth starting on this machine: the cores beside the engine's own, or none.
[[nodiscard]] unsigned DefaultWorkers();

struct PstSessionOptions {
    unsigned workers = DefaultWorkers(); // 0: every item does its own work on the engine's thread
    LookaheadLimits limits;
    // The code page of 8-bit strings that name none (folder names, items without code-page
    // properties) in ANSI files, when the user knows it; else each store learns its own.
    std::optional<uint32_t> codePage;
    // Also give the messages no folder that can be reached lists (deleted but not purged, or cut
    // off by damage) as a last subfolder of the root, kRecoveredFolder, in node order.
    bool recover = false;
};

inline constexpr std::string_view kRecoveredFolder = "Recovered items";

// A session over PST and OST files. It always exists and always names a mail system.
[[nodiscard]] std::unique_ptr<Session> CreatePstSession();
[[nodiscard]] std::unique_ptr<Session> CreatePstSessionWith(PstSessionOptions options);

// The level of a folder path for a folder name: a backslash in the name becomes %5C.
[[nodiscard]] std::string PathLevel(std::string_view name);

} // namespace mailstore
