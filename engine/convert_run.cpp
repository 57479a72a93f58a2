// One conversion run, over 700 lines because its steps share the state of the file in hand (its
// summary, the directory names given out, the folders found unreadable): the run and its lanes,
// opening and counting a file, exporting its folders item by item, and naming their directories.
#include "engine/convert_run.h"

#include "beneath/output_root.h"

#include "engine/dir_names.h"
#include "engine/resume_record.h"
#include "engine/unit_scope.h"
#include "engine/file_order.h"
#include "filter/date_range_set.h"
#include "mailstore/mailstore.h"
#include "runlog/run_log.h"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <exception>
#include <system_error>
#include <thread>

namespace engine {

namespace fs = std::filesystem;
using filter::LocalDateTime;
using mailstore::Ask;
using mailstore::Call;

namespace {

constexpr std::string_view kNoSessionLog =
    "Please register \"Redemption.dll\" to process the saving process. "
    "Ms outlook should be 32 bit version.\r\n";
constexpr std::string_view kNoSessionMessage =
    "Saving process stopped,Please register \"Redemption.dll\" to process the saving process.Ms outlook "
    "should be 32 bit version.";
constexpr std::string_view kNoMailSystem = "Please install MS Outlook(2000,2003,2007 or higher version) and "
                                           "configured it properly on your system to run application.";
constexpr std::string_view kCompleted = "Conversion of selected pst files has been completed.";

// A folder tree deeper than this is not walked further: every level costs a stack frame of the
// walk, and no file system takes a path of this many levels anyway.
constexpr size_t kMaxFolderDepth = 1000;

bool ExistsNoFollow(const std::string& path) {
    struct stat st {};
    return beneath::StatNoFollow(path, st) == 0;
}

bool IsDirectoryNoFollow(const std::string& path) {
    struct stat st {};
    return beneath::StatNoFollow(path, st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFileNoFollow(const std::string& path) {
    struct stat st {};
    return beneath::StatNoFollow(path, st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

uint64_t RunSummary::Total(uint64_t FolderSummary::*field) const {
    uint64_t sum = 0;
    for (const FileSummary& file : files) {
        for (const FolderSummary& folder : file.folders) {
            sum += folder.*field;
        }
    }
    return sum;
}

uint64_t RunSummary::FilesWithErrors() const {
    uint64_t n = 0;
    for (const FileSummary& file : files) {
        n += (!file.opened || !file.error.empty() || !file.errors.empty()) ? 1 : 0;
    }
    return n;
}

uint64_t RunSummary::FoldersUnreadable() const {
    uint64_t n = 0;
    for (const FileSummary& file : files) {
        n += file.foldersUnreadable;
    }
    return n;
}

std::string DisplayPath(const std::string& storePath) {
    std::string out;
    out.reserve(storePath.size());
    for (size_t i = 0; i < storePath.size(); ++i) {
        if (storePath[i] == '\\' && i + 1 < storePath.size() && storePath[i + 1] == '\\') {
            ++i;
            continue;
        }
        out += storePath[i];
    }
    return out;
}

ConvertRun::ConvertRun(ConvertPage& page, const ConvertJob& job) : page_(page), job_(job) {}

ConvertRun::~ConvertRun() = default;

bool ConvertRun::Running() {
    if (job_.running.load() != 0) {
        return true;
    }
    summary_.stopped = true;
    return false;
}

bool ConvertRun::WillSave(double oleDate) const {
    return job_.dateRanges.Count() == 0 ||
           job_.dateRanges.IsInDateRanges(LocalDateTime::FromOleDate(oleDate));
}

void ConvertRun::Log(const std::string& text) {
    if (order_ != nullptr) {
        order_->Log(row_, text);
    } else {
        job_.log.WriteText(text);
    }
}

void ConvertRun::Status(const std::string& text, bool perItem) {
    if (order_ != nullptr) {
        order_->Status(row_, text, perItem);
    } else {
        page_.SetStatusText(text);
    }
}

void ConvertRun::Position(int64_t pos) {
    if (order_ != nullptr) {
        order_->Position(row_, pos);
    } else {
        page_.SetProgressPos(pos);
    }
}

void ConvertRun::Range(int64_t lower, int64_t upper) {
    if (order_ != nullptr) {
        order_->Range(row_, lower, upper);
    } else {
        page_.SetProgressRange(lower, upper);
    }
}

void ConvertRun::Timer(bool on) {
    if (order_ != nullptr) {
        order_->Timer(row_, on);
    } else if (on) {
        page_.StartProgressTimer();
    } else {
        page_.StopProgressTimer();
    }
}

unsigned ConvertRun::ConvertThreadProc() {
    summary_ = RunSummary{};
    std::unique_ptr<mailstore::Session> session = job_.createSession ? job_.createSession() : nullptr;
    if (!session) {
        job_.running.store(0);
        Log(std::string(kNoSessionLog));
        page_.ShowMessage(std::string(kNoSessionMessage));
        return 0;
    }
    if (Call(session.get(), &mailstore::Session::MailSystemText).empty()) {
        session.reset();
        job_.running.store(0);
        Log(std::string(kNoMailSystem) + "\r\n");
        page_.ShowMessage(std::string(kNoMailSystem));
        return 0;
    }
    const LocalDateTime start = job_.now ? job_.now() : LocalDateTime::Now();
    Log("Conversion process start for pst file at: " + start.Format(filter::kDayAndTimePattern) + "\r\n");
    const size_t rows = job_.files.size();
    std::string outputRoot = job_.m_strDesPath.empty() ? std::string("./") : job_.m_strDesPath;
    if (outputRoot.back() != '/') {
        outputRoot += '/';
    }
    // Opened once: everything the run makes is made beneath it, and a link planted in it is not
    // followed. A folder that cannot be opened fails each file's claim with the reason.
    const beneath::OutputRootScope rootScope(outputRoot);
    page_.RunStartUpdate();
    summary_.started = true;

    // The session's threads and the engine's own, shared among the files converted at once: one
    // lane per file in hand, each with an equal share of the workers.
    const unsigned budget = session->Threads();
    size_t lanes = 1;
    unsigned workers = budget;
    // An output other than plain files keeps one folder's container open at a time: a lane gets
    // an output of its own, where the output can give one (not where, skipping duplicates, the
    // first copy in list order is kept). A file without a directory of its own would share the
    // output folder with the others, so such a list goes one file after the other.
    std::unique_ptr<ItemOutput> laneOutput;
    if (rows > 1 && budget > 0 && job_.output != nullptr && job_.unit == nullptr &&
        std::ranges::all_of(job_.files, [](const std::string& f) { return f.find('/') != std::string::npos; })) {
        laneOutput = job_.output->ForLane();
    }
    if (rows > 1 && budget > 0 && (job_.output == nullptr || laneOutput != nullptr)) {
        // A lane without workers keeps its one thread busy: lanes of one thread each, as many as
        // there are threads but no more than the cores (on two cores, a third lane took 1.09x the
        // wall time of the sample corpus). The threads left over wait for the first lane that
        // runs out of files, and then serve the files still in hand.
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        lanes = std::min({rows, size_t(budget) + 1, cores});
        workers = unsigned((size_t(budget) + 1) / lanes) - 1;
    }
    FileOrder order(page_, job_.log, rows, summary_.files);
    const unsigned spare = unsigned(size_t(budget) + 1 - lanes * (size_t(workers) + 1));
    if (workers == 0 && lanes > 1)
        order.HoldThreads(spare);
    else
        order.GiveThreads(spare);
    struct Other {
        std::unique_ptr<ItemOutput> output; // the lane's own, when the run has an output
        std::unique_ptr<ConvertJob> job;    // the run's, with the lane's output
        std::unique_ptr<mailstore::Session> session;
        std::unique_ptr<ConvertRun> run;
        std::thread thread;
    };
    std::vector<Other> others;
    for (size_t k = 1; k < lanes; ++k) {
        Other other;
        if (job_.output != nullptr) {
            other.output = laneOutput ? std::move(laneOutput) : job_.output->ForLane();
            if (!other.output) {
                order.GiveThreads(workers + 1);
                continue;
            }
        }
        other.job = std::make_unique<ConvertJob>(job_);
        other.job->output = other.output.get();
        other.session = job_.createSession();
        other.run = std::make_unique<ConvertRun>(page_, *other.job);
        other.run->resumedDirectories_ = resumedDirectories_;
        if (!other.session) {
            order.GiveThreads(workers + 1);
            continue;
        }
        others.push_back(std::move(other));
    }
    for (Other& other : others) {
        other.thread = std::thread([&order, &outputRoot, workers, run = other.run.get(), s = other.session.get()] {
            run->Lane(*s, order, outputRoot, workers);
        });
    }
    Lane(*session, order, outputRoot, workers);
    for (Other& other : others) {
        other.thread.join();
        summary_.stopped = summary_.stopped || other.run->summary_.stopped;
        if (summary_.outputFailed.empty()) {
            summary_.outputFailed = other.run->summary_.outputFailed;
        }
    }
    others.clear();

    session.reset();
    job_.running.store(0);
    page_.RunEndUpdate();
    Log("Conversion of pst files completed.\r\n");
    page_.ShowMessage(CompletionMessage());
    return 1;
}

void ConvertRun::Lane(mailstore::Session& session, FileOrder& order, const std::string& outputRoot,
                      unsigned workers) {
    order_ = &order;
    session_ = &session;
    workers_ = workers;
    session.HintSaved([this](double oleDate) { return WillSave(oleDate); });
    session.UseThreads(workers);
    while (const auto row = order.Next([this] { return Running(); },
                                       [&](size_t r) { Claim(job_.files[r], outputRoot); })) {
        row_ = *row;
        current_ = FileSummary{};
        try {
            ProcessFile(session, job_.files[row_], outputRoot);
        } catch (...) {
            // Not a std::exception, so not the file's guard's: the file ends here all the same,
            // and the files after it must not wait for it.
            current_.error = "the conversion of the file failed";
        }
        file_ = nullptr;
        order.Done(row_, std::move(current_));
    }
    // Out of files: its threads go to the files still in hand.
    order.GiveThreads(workers_ + 1);
    order_ = nullptr;
    session_ = nullptr;
}

void ConvertRun::TakeSpareThreads() {
    if (order_ == nullptr || session_ == nullptr) {
        return;
    }
    if (const unsigned more = order_->TakeThreads(); more > 0) {
        workers_ += more;
        session_->UseThreads(workers_);
    }
}

std::string ConvertRun::CompletionMessage() const {
    std::string text(kCompleted);
    if (summary_.stopped) {
        // The sentence above reads as if everything was done; after a Stop the user must know it
        // was not, and how much was.
        const uint64_t saved = summary_.Total(&FolderSummary::saved);
        text += "\nThe conversion was stopped before the end; " + std::to_string(saved) +
                (saved == 1 ? " item was" : " items were") + " saved.";
    }
    const uint64_t notSaved =
        summary_.Total(&FolderSummary::failed) + summary_.Total(&FolderSummary::unreadable);
    const uint64_t badFiles = summary_.FilesWithErrors();
    const uint64_t damaged = summary_.Total(&FolderSummary::damaged);
    if (notSaved == 0 && badFiles == 0 && damaged == 0) {
        return text;
    }
    if (notSaved > 0) {
        text += "\n" + std::to_string(notSaved) + (notSaved == 1 ? " item" : " items") +
                " could not be read or saved.";
    }
    if (damaged > 0) {
        text += "\n" + std::to_string(damaged) + (damaged == 1 ? " item was" : " items were") +
                " saved with parts that could not be read.";
    }
    if (badFiles > 0) {
        text += "\n" + std::to_string(badFiles) + (badFiles == 1 ? " pst file" : " pst files") +
                " could not be opened or read to the end.";
    }
    const fs::path logPath = job_.log.IsOpen() ? job_.log.Path() : fs::path();
    if (!logPath.empty()) {
        text += "\nThe log lists them: " + logPath.string();
    }
    return text;
}

void ConvertRun::ProcessFile(mailstore::Session& session, const std::string& path,
                             const std::string& outputRoot) {
    if (order_ == nullptr) {
        file_ = &summary_.files.emplace_back();
        Claim(path, outputRoot);
    } else {
        file_ = &current_;
    }
    file_->file = path;
    levelPaths_.clear();
    takenNames_.clear();
    nextNumber_.clear();
    unreadableFolders_.clear();
    if (job_.output != nullptr) {
        job_.output->KeepRecord(record_.get());
    }
    // A record lives as long as its file is converted; the next file's claim makes its own.
    struct RecordEnds {
        ConvertRun& run;
        ~RecordEnds() {
            if (run.job_.output != nullptr) {
                run.job_.output->KeepRecord(nullptr);
            }
            run.resumeScope_ = UnitScope{};
            run.record_.reset();
            run.resumed_ = false;
        }
    } recordEnds{*this};
    // Held here, not in the steps, so that it is released after the file's failure is told.
    OpenFile open;
    try {
        FileStep done = OpenAndCount(session, path, outputRoot, open);
        if (done) {
            done = ExportFolders(session, path, open.store.get());
        }
        if (!done) {
            FileFailed(path, done.error(), open.timerOn);
        }
    } catch (const std::exception& e) {
        FileFailed(path, e.what(), open.timerOn);
    }
    if (order_ != nullptr && !open.counted) {
        order_->Counted(m_nTotalItems);
    }
    itemsCounted_ += m_nTotalItems;
}

void ConvertRun::OutputGaveOut(const std::string& why) {
    // Every item after this one would fail the same way: stop here, as a Stop would, and say why.
    if (summary_.outputFailed.empty()) {
        summary_.outputFailed = why;
        Log("The output takes no more (" + why + "); the conversion stops here.\r\n");
    }
    job_.running.store(0);
}

void ConvertRun::FileFailed(const std::string& path, const std::string& why, bool timerOn) {
    // Whatever ends this file early ends only this file; say so, since the documented log would
    // just stop without a completion line.
    if (timerOn) {
        Timer(false);
    }
    file_->error = why;
    Log(path + " File Processing failed: " + why + "\r\n ");
}

ConvertRun::FileStep ConvertRun::OpenAndCount(mailstore::Session& session, const std::string& path,
                                              const std::string& outputRoot, OpenFile& open) {
    Timer(true);
    open.timerOn = true;
    const std::string processing = path + " File is processing.\r\n ";
    Status(processing);
    Log(processing);
    if (!claimError_.empty()) {
        Timer(false);
        open.timerOn = false;
        return std::unexpected(claimError_);
    }
    if (claimed_.empty()) {
        file_->outputDirectory = outputRoot;
    } else if (resumed_) {
        Log(claimed_ + " output directory resumed.\r\n ");
        file_->outputDirectory = claimed_ + "/";
        file_->resumed = true;
    } else {
        Log(claimed_ + " output directory created.\r\n ");
        file_->outputDirectory = claimed_ + "/";
        if (job_.resume && record_ != nullptr) {
            Log("No earlier output of " + path + " to resume; it is converted afresh.\r\n");
        }
    }
    session.SavingUnder(file_->outputDirectory);

    auto opened = Ask(&session, &mailstore::Session::OpenPstStore, fs::path(path));
    open.store = std::move(opened.value);
    if (opened.failed) {
        // Not in the documented log: without it an unreadable file looks like an empty one.
        file_->error = opened.why;
        Log(path + " could not be opened: " + opened.why + "\r\n");
    } else {
        file_->opened = true;
    }
    TakeStoreDamage(open.store.get());
    auto rootAnswer = Ask(open.store.get(), &mailstore::Store::RootFolder);
    open.root = std::move(rootAnswer.value);
    if (open.store && rootAnswer.failed) {
        // An open store without a readable folder is not an empty store.
        file_->errors.push_back(rootAnswer.failure);
        return std::unexpected("no folder can be read: " + rootAnswer.why);
    }

    m_nTotalItems = 0;
    Status("Finding total number of emails in pst file.");
    m_arrFolderPaths.clear();
    m_nTotalItems = CollectFolders(open.root.get(), true);
    Timer(false);
    open.timerOn = false;
    open.root.reset();
    file_->counted = m_nTotalItems;
    if (order_ != nullptr) {
        order_->Counted(m_nTotalItems);
    }
    open.counted = true;
    TakeStoreDamage(open.store.get());
    if (job_.unit != nullptr && job_.unit->folderCount != 0 &&
        m_arrFolderPaths.size() != job_.unit->folderCount) {
        return std::unexpected("the file has " + std::to_string(m_arrFolderPaths.size()) + " folders and had " +
                               std::to_string(job_.unit->folderCount) + " when the plan was made");
    }
    return {};
}

ConvertRun::FileStep ConvertRun::ExportFolders(mailstore::Session& session, const std::string& path,
                                               mailstore::Store* store) {
    const std::string total = "Total number of emails in pst file: [" + std::to_string(m_nTotalItems) + "]";
    Status(total);
    Log(total + "\r\n");

    for (size_t j = 0; j < m_arrFolderPaths.size() && Running(); ++j) {
        const std::string storePath = m_arrFolderPaths[j];
        const std::string display = DisplayPath(storePath);
        if (job_.unit != nullptr && !job_.unit->Exports(j)) {
            ReserveFolderDirectory(session, storePath, display);
            continue;
        }
        const std::string parsing = "Parsing folder " + display;
        Status(parsing);
        Log(parsing + "\r\n");
        std::unique_ptr<mailstore::Folder> folder = Call(&session, &mailstore::Session::FolderByPath, storePath);
        if (folder) {
            if (FileStep exported = ExportFolder(folder.get(), file_->outputDirectory, display); !exported) {
                return exported;
            }
        }
        TakeStoreDamage(store);
    }

    const std::string completed = path + " File Processing completed.\r\n ";
    Status(completed);
    Log(completed);
    if (Call(&session, &mailstore::Session::LoggedOn)) {
        Call(&session, &mailstore::Session::LogOff);
    }
    file_->completed = true;
    return {};
}

void ConvertRun::FileLoss(const std::string& what, const mailstore::Failure& why) {
    Log(what + ": " + why.message + "\r\n");
    if (file_ != nullptr) {
        file_->errors.push_back(why);
    }
}

void ConvertRun::TakeStoreDamage(mailstore::Store* store) {
    if (store == nullptr || file_ == nullptr) {
        return;
    }
    for (const mailstore::Failure& damage : store->TakeDamage()) {
        FileLoss(file_->file + " is damaged", damage);
    }
}

void ConvertRun::FolderUnreadable(const std::string& display, const std::string& what,
                                  const mailstore::Failure& why) {
    if (!unreadableFolders_.insert(what + '\n' + display).second) {
        return;
    }
    FileLoss("The " + what + " of folder " + display + " could not be read", why);
    if (file_ != nullptr) {
        ++file_->foldersUnreadable;
    }
}

std::string ConvertRun::RecordIdentity(const std::string& path) const {
    return OutputRecord::Identity(path, job_.output != nullptr ? job_.output->Form() : std::string("eml"),
                                  job_.dateRanges);
}

void ConvertRun::Claim(const std::string& path, const std::string& outputRoot) {
    claimed_.clear();
    claimError_.clear();
    std::string tried;
    int err = 0;
    if (job_.unit != nullptr) {
        // Claimed when the plan was made; the units of the file share it.
        tried = job_.unit->outputDirectory;
        err = beneath::MakeDirectories(tried);
        if (err == 0) {
            claimed_ = tried;
            return;
        }
    } else if (job_.resume) {
        (void)ClaimResumable(path, outputRoot);
        return;
    } else {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return;
        }
        // The existence test and the creation are one step, so another run cannot take the same one.
        auto made = ClaimNumberedDirectory(outputRoot, path.substr(slash + 1));
        if (made) {
            claimed_ = *made;
            // Every run keeps the record, so that any run killed can be resumed. One that cannot
            // be started costs only that: the run itself goes on as it would without.
            record_.reset();
            if (!job_.keepRecord) {
                return;
            }
            if (auto started = OutputRecord::Start(claimed_, RecordIdentity(path))) {
                record_ = std::move(*started);
            }
            return;
        }
        tried = made.error().path;
        err = made.error().error;
    }
    claimError_ = "its output folder: " + beneath::CannotCreateText(tried, err);
}

bool ConvertRun::ClaimResumable(const std::string& path, const std::string& outputRoot) {
    record_.reset();
    resumed_ = false;
    resumeScope_ = UnitScope{};
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        // The output folder itself is the file's: no directory of its own to take up or record.
        return true;
    }
    const std::string name = path.substr(slash + 1);
    const std::string identity = RecordIdentity(path);
    {
        // The directories a run of this name may have made, in the order a claim tries them;
        // the first name free ends them.
        std::lock_guard lock(resumedDirectories_->mutex);
        std::string candidate = outputRoot + name;
        for (unsigned long k = 0; ExistsNoFollow(candidate); candidate = outputRoot + std::to_string(k++) + name) {
            if (!IsDirectoryNoFollow(candidate) || resumedDirectories_->directories.contains(candidate)) {
                continue;
            }
            if (auto record = OutputRecord::Resume(candidate, identity)) {
                resumedDirectories_->directories.insert(candidate);
                claimed_ = candidate;
                record_ = std::move(record);
                resumed_ = true;
                break;
            }
        }
    }
    if (resumed_) {
        // A file at an item's name is the earlier run's only when the record vouches for it as
        // it is now; anything else there is replaced.
        OutputRecord* record = record_.get();
        resumeScope_.outputDirectory = claimed_;
        resumeScope_.madeBefore = [record](const std::string& file) { return record->Vouches(file); };
        return true;
    }
    auto made = ClaimNumberedDirectory(outputRoot, name);
    if (!made) {
        claimError_ = "its output folder: " + beneath::CannotCreateText(made.error().path, made.error().error);
        return false;
    }
    claimed_ = *made;
    {
        std::lock_guard lock(resumedDirectories_->mutex);
        resumedDirectories_->directories.insert(claimed_);
    }
    auto started = OutputRecord::Start(claimed_, identity);
    if (!started) {
        claimError_ = "its output folder: " + started.error();
        return false;
    }
    record_ = std::move(*started);
    return true;
}

unsigned long ConvertRun::CollectFolders(mailstore::Folder* folder, bool top) {
    if (folder == nullptr) {
        return m_nTotalItems;
    }
    auto countItems = [this](mailstore::Folder* f, const std::string& path) -> unsigned long {
        auto items = Ask(f, &mailstore::Folder::Items);
        if (items.failed) {
            FolderUnreadable(DisplayPath(path), "items", items.failure);
        }
        const int32_t count = Call(items.value.get(), &mailstore::ItemCollection::Count);
        return count > 0 ? static_cast<unsigned long>(count) : 0;
    };
    if (top) {
        const std::string path = Call(folder, &mailstore::Folder::Path);
        m_arrFolderPaths.push_back(path);
        m_nTotalItems += countItems(folder, path);
    }
    auto subfolderAnswer = Ask(folder, &mailstore::Folder::Subfolders);
    if (subfolderAnswer.failed) {
        FolderUnreadable(DisplayPath(Call(folder, &mailstore::Folder::Path)), "subfolders",
                         subfolderAnswer.failure);
    }
    std::unique_ptr<mailstore::FolderCollection> subfolders = std::move(subfolderAnswer.value);
    const int32_t n = Call(subfolders.get(), &mailstore::FolderCollection::Count);
    for (int32_t k = 1; k <= n && Running(); ++k) {
        std::unique_ptr<mailstore::Folder> sub =
            Call(subfolders.get(), &mailstore::FolderCollection::FolderAt, k);
        if (!sub) {
            continue;
        }
        const std::string path = Call(sub.get(), &mailstore::Folder::Path);
        const unsigned long count = countItems(sub.get(), path);
        m_arrFolderPaths.push_back(path);
        m_nTotalItems += count;
        if (depth_ >= kMaxFolderDepth) {
            Log("The subfolders of " + DisplayPath(path) + " are nested more than " +
                std::to_string(kMaxFolderDepth) + " levels deep and are not converted.\r\n");
            if (file_ != nullptr && file_->error.empty()) {
                file_->error = "folders nested too deep";
            }
            continue;
        }
        ++depth_;
        CollectFolders(sub.get(), false);
        --depth_;
    }
    return m_nTotalItems;
}

ConvertRun::FileStep ConvertRun::ExportFolder(mailstore::Folder* folder, std::string B, std::string D) {
    auto itemsAnswer = Ask(folder, &mailstore::Folder::Items);
    std::unique_ptr<mailstore::ItemCollection> items = std::move(itemsAnswer.value);
    if (!items) {
        if (itemsAnswer.failed) {
            FolderUnreadable(D, "items", itemsAnswer.failure);
        }
        return {};
    }
    const int32_t n = Call(items.get(), &mailstore::ItemCollection::Count);
    ItemOutput* const output = job_.output;
    if (n < 1) {
        if (output != nullptr) {
            output->EmptyFolder(B, D);
        }
        return {};
    }
    std::string G = output != nullptr ? output->BeginFolder(B, D, [&] { return MakeFolderDirectory(B, D); })
                                      : MakeFolderDirectory(B, D);
    if (G.empty()) {
        return std::unexpected("the directory of folder " + D + " could not be made in " + B);
    }
    if (G.back() != '/' && output == nullptr) {
        G += '/';
    }
    Log(G + " path created.\r\n");
    Log("Number of emails in folder: " + D + "[" + std::to_string(n) + "]\r\n");

    FolderSummary* summary = nullptr;
    if (file_ != nullptr) {
        summary = &file_->folders.emplace_back();
        summary->path = D;
        summary->directory = G;
        summary->items = static_cast<uint64_t>(n);
    }
    FolderSummary ignored;
    FolderSummary& tally = summary != nullptr ? *summary : ignored;

    Position(0);
    Range(0, n);
    for (int32_t i = 1; i <= n && Running(); ++i) {
        TakeSpareThreads();
        Position(i);
        const std::string index = std::to_string(i);
        auto fetched = Ask(items.get(), &mailstore::ItemCollection::ItemAt, static_cast<uint32_t>(i));
        std::unique_ptr<mailstore::Item> item = std::move(fetched.value);
        auto text = Ask(item.get(), &mailstore::Item::Text);
        std::string unreadable = fetched.failed ? fetched.why : text.failed ? text.why : std::string();
        std::optional<double> oleDate;
        if (unreadable.empty() && !text.value.empty()) {
            // The one call without a retry.
            auto date = item->Date();
            if (date) {
                oleDate = *date;
            } else {
                unreadable = date.error().message;
            }
        }
        if (!unreadable.empty()) {
            // The documented export would end the whole file at an unreadable date and pass over an
            // unreadable item in silence; both lose mail without a word, so skip it and say so.
            Log("Item " + index + " of folder " + D + " could not be read and is not saved: " + unreadable +
                "\r\n");
            ++tally.skipped;
            ++tally.unreadable;
            mailstore::Failure why = fetched.failed ? fetched.failure : text.failed ? text.failure : mailstore::Failure{};
            why.message = unreadable;
            why.side = mailstore::FailureSide::Item;
            tally.itemErrors.push_back({"item " + index, std::move(why)});
        } else if (text.value.empty()) {
            ++tally.skipped;
        } else {
            const LocalDateTime when = LocalDateTime::FromOleDate(*oleDate);
            const bool save = WillSave(*oleDate);
            std::string fileName;
            mailstore::Answer<bool> saved;
            bool duplicate = false;
            if (save) {
                fileName = G + when.Format(filter::kFileStampPattern) + "(" + index + ").eml";
            }
            // A unit run again after it was killed, or a resumed file: files are made whole or
            // not at all, so one that is there was saved by the earlier attempt.
            const UnitScope* const reuse = job_.unit != nullptr ? job_.unit : resumed_ ? &resumeScope_ : nullptr;
            // An output other than the .eml tree knows what of its own the earlier run completed.
            std::string kept;
            if (save && resumed_ && output != nullptr) {
                kept = output->Kept(fileName, *item);
            }
            bool savedBefore = save && (!kept.empty() || (reuse != nullptr && IsRegularFileNoFollow(fileName)));
            if (!kept.empty()) {
                fileName = kept;
            } else if (save && reuse != nullptr && reuse->madeBefore && ExistsNoFollow(fileName) &&
                !IsDirectoryNoFollow(fileName) && !(savedBefore && reuse->madeBefore(fileName))) {
                // Not the unit's own: whoever put it there, the item is saved in its place.
                savedBefore = false;
                std::error_code ec;
                if (fs::remove(fileName, ec)) {
                    Log(fileName + " was there but not made by this run; it is replaced.\r\n");
                }
            }
            if (save && !savedBefore) {
                if (output != nullptr) {
                    OutputSaved put = output->Save(*item, fileName, *oleDate);
                    fileName = std::move(put.name);
                    saved.failed = put.failed;
                    saved.why = std::move(put.why);
                    saved.failure = std::move(put.failure);
                    duplicate = put.duplicate;
                } else {
                    saved = Ask(item.get(), &mailstore::Item::SaveAsFile, fs::path(fileName),
                                mailstore::kSaveAsRfc822);
                }
            }
            Status("Processing folder: " + D + " [" + index + "/" + std::to_string(n) + "]", true);
            if (!save) {
                ++tally.filtered;
            } else if (duplicate) {
                Log(fileName + " is already in the output and is not saved again.\r\n");
                ++tally.duplicates;
            } else if (!saved.failed) {
                Log(fileName + " is saving.\r\n");
                ++tally.saved;
                if (!savedBefore && job_.unit != nullptr && job_.unit->made) {
                    job_.unit->made(fileName);
                } else if (!savedBefore && record_ != nullptr && output == nullptr) {
                    // An output records what it makes itself, in its own order.
                    record_->Made(fileName);
                }
                // A unit run again after it was killed: its damage, if any, was counted by the
                // attempt that saved it.
                std::string why;
                if (!savedBefore) {
                    for (const mailstore::Failure& f : item->Damage()) {
                        if (f.kind == mailstore::FailureKind::Unrendered) {
                            // Whole, so not damaged; but the user reads something else than the item
                            // shows in its own program, and hears why.
                            Log(fileName + " was saved; " + f.message + "\r\n");
                        } else {
                            why += (why.empty() ? "" : "; ") + f.message;
                            tally.itemErrors.push_back({fileName, f});
                        }
                    }
                }
                if (!why.empty()) {
                    Log(fileName + " was saved damaged: " + why + "\r\n");
                    ++tally.damaged;
                }
            } else {
                Log(fileName + " could not be saved: " + saved.why + "\r\n");
                ++tally.failed;
                mailstore::Failure why = saved.failure;
                why.message = saved.why;
                tally.itemErrors.push_back({fileName, why});
                if (mailstore::WillRepeat(saved.failure)) {
                    OutputGaveOut(saved.why);
                }
            }
        }
        item.reset();
        ++itemsDone_;
        if (order_ != nullptr) {
            order_->ItemDone();
        } else {
            page_.ItemsProgress(itemsDone_, itemsCounted_ + m_nTotalItems);
        }
    }
    if (output != nullptr) {
        // A container that is written whole at the end may lose every item it held.
        const OutputLost lost = output->EndFolder();
        if (lost.items > 0) {
            Log(G + " could not be saved: " + lost.why + "\r\n");
            const uint64_t gone = std::min(lost.items, tally.saved);
            tally.saved -= gone;
            tally.failed += gone;
        }
    }
    Position(n);
    return {};
}

std::string ConvertRun::DirectoryLevel(const std::string& parent, const std::string& key,
                                       const std::string& name) {
    if (auto it = levelPaths_.find(key); it != levelPaths_.end()) {
        return it->second;
    }
    const std::string base = SafeDirectoryName(name);
    std::set<std::string>& taken = takenNames_[parent];
    std::string candidate = base;
    // Taken: by a sibling folder (letter case aside), or by anything already there, such as an
    // item file of the parent folder whose name the folder happens to share. A unit's folder
    // directories may be there already, made by another unit of the file or an earlier attempt
    // at this one; only what is not a directory is taken for a unit.
    auto there = [this](const std::string& path) {
        return ExistsNoFollow(path) && !((job_.unit != nullptr || resumed_) && IsDirectoryNoFollow(path));
    };
    // Numbers already passed over for this name are not tried again: many siblings of one name
    // would otherwise cost a look at the disk for every pair of them.
    unsigned& k = nextNumber_[parent + '\n' + CaseFoldKey(base)];
    while (taken.contains(CaseFoldKey(candidate)) || there(parent + candidate)) {
        k = std::max(k, 2u);
        candidate = NumberedName(base, k++);
    }
    taken.insert(CaseFoldKey(candidate));
    return levelPaths_[key] = parent + candidate;
}

void ConvertRun::ReserveFolderDirectory(mailstore::Session& session, const std::string& storePath,
                                        const std::string& display) {
    // Another unit exports this folder. Its directory name is given out here all the same, in
    // the order of the whole run, so that a same-named sibling gets the directory it gets in a
    // run of the whole file; its losses are the other unit's to report.
    std::unique_ptr<mailstore::Folder> folder = Call(&session, &mailstore::Session::FolderByPath, storePath);
    std::unique_ptr<mailstore::ItemCollection> items =
        folder ? Call(folder.get(), &mailstore::Folder::Items) : nullptr;
    if (Call(items.get(), &mailstore::ItemCollection::Count) >= 1) {
        (void)MakeFolderDirectory(file_->outputDirectory, display);
    }
}

std::string ConvertRun::MakeFolderDirectory(std::string B, std::string D) {
    if (B.empty() || B.back() != '/') {
        B += '/';
    }
    // Each level of D is one folder; its directory name is made safe and kept apart from its
    // siblings', so D's text never reaches the file system as it stands.
    std::string parent = B;
    std::string previous;
    std::string prefix;
    size_t begin = 0;
    while (true) {
        const size_t slash = D.find('\\', begin);
        const std::string level =
            D.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        prefix = prefix.empty() && begin == 0 ? level : prefix + "\\" + level;
        const std::string dir = DirectoryLevel(parent, B + '\n' + prefix, level);
        const int err = beneath::MakeDirectory(dir);
        if (slash == std::string::npos) {
            return dir; // as documented, the last level is not examined
        }
        if (err != 0 && err != EEXIST) {
            return previous;
        }
        previous = dir + "/";
        parent = previous;
        begin = slash + 1;
    }
}

unsigned ConvertThreadProc(ConvertPage& page, const ConvertJob& job, RunSummary* summary) {
    ConvertRun run(page, job);
    const unsigned code = run.ConvertThreadProc();
    if (summary != nullptr) {
        *summary = run.Summary();
    }
    return code;
}

} // namespace engine
