#pragma once
// Directory names made from folder names out of a PST file. A folder may be called anything, "CON",
// "..", "a/b", "What?", or hold control characters; each level of an output directory must be a
// name that every common file system accepts and that stays inside its parent.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace engine {

inline constexpr size_t kMaxNameBytes = 255;

// One folder name as one directory level: `< > : " / \ | ? *` and control characters become '_',
// trailing dots and blanks go, an empty name, "." and ".." become "_", reserved device names
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, also with an extension) get a leading '_', and the result
// is cut to at most kMaxNameBytes bytes on a UTF-8 character boundary. Bytes that are not UTF-8
// become '_' too.
[[nodiscard]] std::string SafeDirectoryName(std::string_view folderName);

// `name` with " (n)" put behind it, cut first where needed so the whole stays within
// kMaxNameBytes and ends in neither a dot nor a blank before the suffix.
[[nodiscard]] std::string NumberedName(std::string_view name, unsigned n);

// Why an output directory could not be made: the path tried and errno.
struct ClaimFailure {
    std::string path;
    int error = 0;
};

// Makes the output directory of one PST file in `root` (ending in a separator): root + name, or,
// when that is taken, root + "0" + name, then "1" + name, and so on. Making the directory is the
// claim: a name that anything holds already, even a directory another run made a moment ago, is
// passed over, so two runs never write into one directory. Gives the path made (no separator at
// the end); when making fails for another reason than a taken name (a name too long, a link on the
// way), the path it failed on and why.
[[nodiscard]] std::expected<std::string, ClaimFailure> ClaimNumberedDirectory(const std::string& root,
                                                                              const std::string& name);

// A key under which two names count as the same directory on a file system that ignores letter
// case: simple case folding of each character (a UTF-8 locale's lower case).
[[nodiscard]] std::string CaseFoldKey(std::string_view name);

} // namespace engine
