#pragma once
// The outputs of `tarnwick convert --format` and --skip-duplicates (engine/item_output.h). Each
// has the .eml writer save the item as a file first, so the message bytes are the .eml form in
// every format; only the container around them differs:
// - eml: the file is the item's .eml file under the engine's name;
// - mbox: the file's bytes are appended, in the mboxrd form, to the folder's mbox file, which is
//   written as a file without a name (or under a temporary one) and named when the folder ends,
//   so it appears whole or not at all (container/mboxrd.h, container/folder_names.h);
// - maildir: the file is written into the folder's tmp/ and moved into cur/ under a unique
//   name that carries the item's flags, with the item's date as its modification time.
// With duplicates skipped, each file's digest and Message-ID are looked up in the output
// folder's index first (container/duplicate_index.h), and a message already there is removed
// instead of being put in place.
#include "engine/item_output.h"
#include "engine/run_options.h"
#include "filter/local_date_time.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace container {

// The form a run asks for (engine/run_options.h).
using Format = engine::OutputFormat;

[[nodiscard]] std::optional<Format> ParseFormat(std::string_view name);

struct OutputOptions {
    Format format = Format::Eml;
    bool skipDuplicates = false;
    // false: mbox files are written under temporary names, as on a file system without unnamed
    // files, so that way can be tried where the test's file system has them.
    bool unnamedFiles = true;
};

// The output of one run into `outputFolder`, which exists. The error says what could not be made
// or read there (the index of messages, a working directory).
[[nodiscard]] std::expected<std::unique_ptr<engine::ItemOutput>, std::string>
MakeOutput(const std::filesystem::path& outputFolder, OutputOptions options);

// The output a run into `outputFolder` is given, as every front end chooses it: none (the
// engine's own .eml files, nothing to look up) for plain .eml files without the duplicate check,
// after clearing away what killed runs left there as the other outputs do; else MakeOutput's.
[[nodiscard]] std::expected<std::unique_ptr<engine::ItemOutput>, std::string>
MakeRunOutput(const std::filesystem::path& outputFolder, OutputOptions options);

// Removes the working folders that runs killed while they lived left in `outputFolder` (with
// the staged file of the item they had in hand), those whose marker no live run holds. MakeOutput
// does it first.
void RemoveDeadWorkFolders(const std::filesystem::path& outputFolder);

// The name of a message file in a Maildir's cur/: `unique` + ":2," + the flags in ASCII order
// (D draft, F flagged, P forwarded, R answered, S read), then the letters of the keywords of
// kMaildirKeywords (a forwarded: $Forwarded).
[[nodiscard]] std::string MaildirCurName(const std::string& unique, const mailstore::ItemMarks& marks);

// The keywords of every Maildir's "dovecot-keywords" file, which gives letter a to keyword 0.
inline constexpr std::string_view kMaildirKeywords = "0 $Forwarded\n";

// The header fields put before a message in an mbox file, for its state: Status (R read, O seen
// by a mail program before) and X-Status (A answered, F flagged, T draft) as mutt and Dovecot
// read them, X-Keywords ($Forwarded), and X-Mozilla-Status and X-Mozilla-Status2 as Thunderbird
// reads them (read 0x1, replied 0x2, marked 0x4, forwarded 0x1000).
[[nodiscard]] std::string MboxStatusFields(const mailstore::ItemMarks& marks);

// The date an item is given in a container (mbox separator line, Maildir file time): its own
// (mailstore::Item::Date: delivery, submit, creation, last modification), else, when it holds
// none or none a calendar can show, kUndatedTime.
[[nodiscard]] filter::LocalDateTime ContainerDate(double oleDate);
// 1 January 1980, 00:00 UTC: before any PST file, and after the 0 some readers take for "unknown".
inline constexpr int64_t kUndatedTime = 315532800;
// ContainerDate as a moment (seconds since 1970, the local date read in the local time zone): a
// Maildir file's time, an IMAP internal date.
[[nodiscard]] int64_t ContainerTime(double oleDate);

} // namespace container
