#pragma once
// The conversion run: for each PST file of the list, an output directory named after the file, a
// walk of the store's folder tree that lists every folder and counts the items, and an export of
// each listed folder that saves every item as one .eml file named after its date and index.
//
// Where the texts the run shows and logs are concerned, it follows the product's documented log
// byte for byte. Beyond that it keeps every item it can: folder names become safe directory names,
// nothing is written outside the output folder, same-named sibling folders get directories of
// their own, no file replaces another, an item that cannot be read is skipped with a log line,
// and a save that fails is logged, counted and reported in the completion message. Damage is never
// passed off as an empty store or folder: a store whose folders cannot be read ends with a
// failure line, a folder whose subfolders or items cannot be listed, damage the store reports,
// and an item saved with parts that could not be read each get a log line and a count.
#include "engine/convert_page.h"
#include "engine/unit_scope.h"
#include "mailstore/mailstore.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace mailstore {
class Folder;
}

namespace engine {

class FileOrder;
class OutputRecord;

// What happened to the items of one exported folder.
// A problem of one item: saved damaged, not saved, or unreadable; with the node, block and offset.
struct ItemError {
    std::string item; // its file (or container entry), or "item N" when it was not saved
    mailstore::Failure failure;
};

struct FolderSummary {
    std::string path;      // display path, e.g. Archive\Inbox
    std::string directory; // where its items went (ends in a separator); empty when none was made
    uint64_t items = 0;    // the count of its item collection
    uint64_t saved = 0;
    uint64_t filtered = 0;   // outside every date range
    uint64_t skipped = 0;    // not saved: no item text, or unreadable (counted in `unreadable` too)
    uint64_t unreadable = 0; // the item, its text or its date could not be read
    uint64_t failed = 0;     // the save was asked for and failed
    uint64_t damaged = 0;    // saved, but parts of it could not be read (counted in `saved` too)
    uint64_t duplicates = 0; // already in the output, not saved again (an output that looks)
    std::vector<ItemError> itemErrors; // every problem of its items, in item order
};

struct FileSummary {
    std::string file;
    std::string outputDirectory; // ends in a separator
    bool opened = false;         // the store could be opened
    bool completed = false;      // got its completion line
    bool resumed = false;        // went on in the output directory an earlier run of it left
    std::string error;           // why it could not be opened, or why its processing ended early
    uint64_t counted = 0;        // m_nTotalItems after the walk
    uint64_t foldersUnreadable = 0; // folders whose subfolders or items could not be listed
    // Every loss met outside an item: unreadable folders, and damage the store reported.
    std::vector<mailstore::Failure> errors;
    std::vector<FolderSummary> folders;
};

struct RunSummary {
    bool started = false; // reached the file loop (false: no session, or no mail system)
    bool stopped = false; // the running flag was found cleared
    // Why the output took no more (a full disk or quota, a read-only or failing file system): the
    // run stopped at the first such failure. Empty when it did not.
    std::string outputFailed;
    std::vector<FileSummary> files;
    // Given by the front end that ran it, for its report (engine/run_summary.h): where the items
    // went (the absolute output folder, or the account), the run log's path (empty: none), the
    // files a search found that were not PST files, and the exit status of the run.
    std::string output;
    std::string log;
    std::vector<std::string> rejected;
    int exitCode = 0;

    [[nodiscard]] uint64_t Total(uint64_t FolderSummary::*field) const;
    [[nodiscard]] uint64_t FilesWithErrors() const; // not opened, ended early, or damaged
    [[nodiscard]] uint64_t FoldersUnreadable() const;
};

// When the session has threads to spare (mailstore::Session::Threads) and the list more than one
// file, several files are converted at once, each with a session of its own, and the threads are
// shared among them; a file that runs out of company takes the threads the others leave. The log,
// the output and the summary stay those of one file after the other (engine/file_order.h).
class ConvertRun {
public:
    // A step of the file in hand that may end it before its last folder: the error says why, and
    // the file is logged as failed while the run goes on with the next file.
    using FileStep = std::expected<void, std::string>;

    ConvertRun(ConvertPage& page, const ConvertJob& job);
    ~ConvertRun();

    // The whole run. 1 after a run that reached its file loop, 0 when it could not start.
    unsigned ConvertThreadProc();

    // Lists the paths of `folder` (when `top`) and of everything beneath it, depth first, into
    // m_arrFolderPaths and adds their item counts to m_nTotalItems; returns m_nTotalItems.
    unsigned long CollectFolders(mailstore::Folder* folder, bool top);
    // Saves the items of `folder` under B (the file's output directory) and display path D.
    [[nodiscard]] FileStep ExportFolder(mailstore::Folder* folder, std::string B, std::string D);
    // Makes the directory levels of D under B; gives the folder directory, or the deepest level
    // that could be made (ending in a separator), or "" when not even the first could be.
    std::string MakeFolderDirectory(std::string B, std::string D);

    std::vector<std::string> m_arrFolderPaths;
    unsigned long m_nTotalItems = 0;

    [[nodiscard]] const RunSummary& Summary() const { return summary_; }

private:
    // Converts files of the list with `session` until none is left; `workers`: the session's share
    // of the run's threads.
    void Lane(mailstore::Session& session, FileOrder& order, const std::string& outputRoot, unsigned workers);
    void TakeSpareThreads();
    // The page calls of the file in hand: through the order when there is one.
    void Status(const std::string& text, bool perItem = false);
    void Position(int64_t pos);
    void Range(int64_t lower, int64_t upper);
    void Timer(bool on);

    bool Running(); // tests the flag; a cleared flag marks the run as stopped
    // Whether an item of this OLE date is saved under the run's date filter. Also handed to the
    // session as a hint, so it is called on the session's threads too: it reads only the job.
    bool WillSave(double oleDate) const;
    void Log(const std::string& text);
    // What the file in hand holds open while it is converted, however it ends.
    struct OpenFile {
        // Released in this order: the root before the store.
        std::unique_ptr<mailstore::Store> store;
        std::unique_ptr<mailstore::Folder> root;
        bool timerOn = false;
        bool counted = false; // the order has been told the file's item count
    };
    void ProcessFile(mailstore::Session& session, const std::string& path, const std::string& outputRoot);
    // Opens the file and lists its folders into m_arrFolderPaths.
    [[nodiscard]] FileStep OpenAndCount(mailstore::Session& session, const std::string& path,
                                        const std::string& outputRoot, OpenFile& open);
    // Saves the listed folders, those of the unit when there is one.
    [[nodiscard]] FileStep ExportFolders(mailstore::Session& session, const std::string& path,
                                         mailstore::Store* store);
    void FileFailed(const std::string& path, const std::string& why, bool timerOn);
    // An output failure that will repeat for every item (a full disk): the run stops.
    void OutputGaveOut(const std::string& why);
    // Makes the file's output directory into claimed_; empty when the path has no folder part and
    // the output root itself is the file's. Where it cannot be made, claimError_ says why and the
    // file fails. Claimed before the file is processed, in list order.
    void Claim(const std::string& path, const std::string& outputRoot);
    std::string DirectoryLevel(const std::string& parent, const std::string& key, const std::string& name);
    std::string CompletionMessage() const;
    // Logs and records a loss of the file in hand that no item carries.
    void FileLoss(const std::string& what, const mailstore::Failure& why);
    void TakeStoreDamage(mailstore::Store* store);
    void FolderUnreadable(const std::string& display, const std::string& what, const mailstore::Failure& why);
    void ReserveFolderDirectory(mailstore::Session& session, const std::string& storePath,
                                const std::string& display);

    ConvertPage& page_;
    const ConvertJob& job_;
    RunSummary summary_;
    FileSummary* file_ = nullptr; // the file in hand
    FileSummary current_;         // the file in hand, in a run: handed to the order when done
    FileOrder* order_ = nullptr;  // in a run: where the file in hand's texts go
    size_t row_ = 0;              // the file in hand's row of the list
    std::string claimed_;         // its output directory, claimed in list order
    std::string claimError_;      // why it could not be made
    // Every run: the record of the file in hand's output directory, whether an earlier run
    // made that directory, and what vouches for the item files it made there.
    std::unique_ptr<OutputRecord> record_;
    bool resumed_ = false;
    UnitScope resumeScope_;
    // The directories taken up by this run's files, shared by its lanes: a file listed twice
    // resumes into the two directories an earlier run gave it, not twice into one.
    struct Resumed {
        std::mutex mutex;
        std::set<std::string> directories;
    };
    std::shared_ptr<Resumed> resumedDirectories_ = std::make_shared<Resumed>();
    // Takes up the directory an earlier run of `path` left in `outputRoot`, or claims a new one,
    // each with its record; false when the claim failed (claimError_ says why).
    bool ClaimResumable(const std::string& path, const std::string& outputRoot);
    // What a run of `path` is, as its output directory's record holds it.
    [[nodiscard]] std::string RecordIdentity(const std::string& path) const;
    mailstore::Session* session_ = nullptr;
    unsigned workers_ = 0; // the session's share of the run's threads
    size_t depth_ = 0;            // of CollectFolders
    uint64_t itemsDone_ = 0;      // over the run, for ItemsProgress
    uint64_t itemsCounted_ = 0;   // over the run, files before the one in hand
    // Directory names given out for the file in hand: D prefix -> level path, and per parent
    // directory the case-folded names taken, so siblings never share a directory.
    std::map<std::string, std::string> levelPaths_;
    std::map<std::string, std::set<std::string>> takenNames_;
    std::map<std::string, unsigned> nextNumber_; // per parent and folded name: the next number to try
    std::set<std::string> unreadableFolders_; // of the file in hand, counted once each
};

// The display path of a store folder path: every pair of adjacent backslashes deleted, pairs
// taken from the left without overlap (\\Archive\Inbox gives Archive\Inbox).
[[nodiscard]] std::string DisplayPath(const std::string& storePath);

// Runs one conversion on the calling thread; the thread procedure the pages start.
unsigned ConvertThreadProc(ConvertPage& page, const ConvertJob& job, RunSummary* summary = nullptr);

} // namespace engine
