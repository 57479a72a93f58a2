#pragma once
// The variants of an Outlook data file, shared by the reader and the writer.
#include <cstdint>

namespace pst {

// ANSI: 32-bit ids and offsets (wVer 14/15). Unicode: 64-bit (wVer 23). Unicode4K: 64-bit with
// 4 KiB pages and zlib-compressed blocks (wVer 36, newer OST files).
enum class Format { Ansi, Unicode, Unicode4K };

// bCryptMethod: how data blocks are encoded on disk. Neither scheme protects anything.
enum class Encryption { None, Permute, Cyclic };

} // namespace pst
