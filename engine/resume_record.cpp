/*
 * Keeps, in an output directory, the list of what a run has made, so that a later run of the same
 * conversion can take it up. Start empties the list and writes down the run's identity; Resume
 * accepts an old list only when that identity is equal byte for byte. Made and MadeAs then add a
 * line per item, gathered in pending_ until Flush, and Vouches compares a listed item with the
 * file now on disk. Nothing here locks items_ or pending_, so a record is for one thread at a
 * time.
 */
#include "engine/resume_record.h"

#include "beneath/write_all.h"
#include "filter/date_range_set.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

// The record of what a run is holds a path and a few numbers; anything longer is not one.
constexpr off_t kMaxIdentityBytes = 64 << 10;
// A line per item: a file's worth of items a few times over.
constexpr off_t kMaxListBytes = off_t(256) << 20;

// "DEV:INODE:SIZE:MTIME_NS": four numbers, the last one signed (a file may date from before 1970).
bool IsIdentity(std::string_view text) {
    // "1:2:3:-4" passes. "1::3:4" fails at the second colon, which has no digit before it, and
    // "1:2:3:-" fails at the end for the same lack.
    int fields = 1;
    bool digit = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == ':' && digit && fields < 4) {
            ++fields;
            digit = false;
        } else if (!(c == '-' && fields == 4 && i > 0 && text[i - 1] == ':')) {
            return false;
        }
    }
    return fields == 4 && digit;
}

std::optional<std::string> IdentityOf(const struct stat& st) {
    // Seconds and nanoseconds become one number: 5 s and 7 ns give 5000000007. A time that does
    // not fit 64 bits, or anything but a regular file, gets no identity rather than a misleading
    // one.
    long long ns = 0;
    if (!S_ISREG(st.st_mode) || __builtin_mul_overflow(static_cast<long long>(st.st_mtim.tv_sec), 1'000'000'000LL, &ns) ||
        __builtin_add_overflow(ns, static_cast<long long>(st.st_mtim.tv_nsec), &ns)) {
        return std::nullopt;
    }
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
           std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(ns);
}

// The whole of a regular file of this user's, at most `cap` bytes, read through `fd`.
std::optional<std::string> ReadOwn(int fd, off_t cap) {
    struct stat st {};
    // A file of another user or one with a second hard link is refused too, and the size is
    // checked against `cap` before memory is taken for it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        st.st_size > cap) {
        return std::nullopt;
    }
    std::string text(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        // pread leaves the descriptor's offset alone. A file that shrank since fstat gives 0 here
        // and the read fails as a whole, instead of returning a text that ends in zero bytes.
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        done += size_t(n);
    }
    return text;
}

// Writes `text` as `name` in `dir` whole or not at all: into a name made for this write alone,
// synced, then renamed over it. A link at either name is replaced, never followed.
std::expected<void, std::string> WriteWhole(const std::string& dir, const std::string& name, const std::string& text) {
    static std::atomic<unsigned> count{0};
    // `dir` must end in a separator. The process id and the counter keep writes of different
    // processes and threads apart, and O_EXCL below refuses a name that exists all the same.
    const std::string temp = dir + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".new";
    auto file = beneath::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!file) {
        return std::unexpected(beneath::CannotCreateText(temp, file.error()));
    }
    // Synced before the rename, so the final name is not given to content that is still on its way
    // to the disk.
    const bool written = ItemRecord::Append(file->get(), text) && ::fsync(file->get()) == 0;
    // Saved here because closing the file and looking up the two places can change errno before it
    // is reported.
    const int err = errno;
    file = beneath::Fd();
    auto from = beneath::PlaceOf(temp);
    auto to = beneath::PlaceOf(dir + name);
    if (!written || !from || !to ||
        ::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) != 0) {
        const int why = !written ? err : !from ? from.error() : !to ? to.error() : errno;
        (void)beneath::RemoveFile(temp);
        return std::unexpected(beneath::CannotCreateText(dir + name, why));
    }
    return {};
}

} // namespace

std::string ItemRecord::Line(const std::string& name, const std::string& identity) {
    return identity + "  " + name + "\n";
}

void ItemRecord::Read(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        // Text after the last newline is a line that was cut short, and it is left out.
        if (end == std::string::npos) {
            break;
        }
        const std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        // An identity holds no blanks, so the first double blank is the gap even when the name has
        // double blanks of its own.
        const size_t gap = line.find("  ");
        if (gap != std::string_view::npos && gap + 2 < line.size() && IsIdentity(line.substr(0, gap))) {
            Add(std::string(line.substr(gap + 2)), std::string(line.substr(0, gap)));
        }
    }
}

const std::string* ItemRecord::Find(const std::string& name) const {
    const auto it = identities_.find(name);
    return it == identities_.end() ? nullptr : &it->second;
}

std::string ItemRecord::Text() const {
    std::string text;
    for (const auto& [name, identity] : identities_) {
        text += Line(name, identity);
    }
    return text;
}

bool ItemRecord::Append(int fd, const std::string& text) {
    return beneath::WriteAll(fd, text);
}

std::optional<std::string> FileIdentity(const std::string& path) {
    struct stat st {};
    return beneath::StatNoFollow(path, st) == 0 ? IdentityOf(st) : std::nullopt;
}

std::optional<std::string> FileIdentity(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? IdentityOf(st) : std::nullopt;
}

std::string OutputRecord::Identity(const std::string& file, const std::string& form,
                                   const filter::DateRangeSet& ranges) {
    // Each value with its length before it, so no path can pass for another field.
    auto field = [](std::string_view key, const std::string& value) {
        // The key "size" with the value "1234" gives "size 4:1234".
        return std::string(key) + " " + std::to_string(value.size()) + ":" + value + "\n";
    };
    std::error_code ec;
    // "a.pst" and "./a.pst" give the same path when run from the same directory. The normalising
    // works on the text alone and does not resolve links.
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    std::string text = "tarnwick resume 1\n" + field("file", ec ? file : absolute.lexically_normal().string());
    struct stat st {};
    // When the file cannot be examined both fields are left out, so the text differs from one
    // written while it could be.
    if (::stat(file.c_str(), &st) == 0) {
        text += field("size", std::to_string(st.st_size));
        text += field("modified", std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    text += field("form", form);
    std::string filter;
    for (const filter::DateRange& range : ranges.Ranges()) {
        filter += range.start.Format("%Y-%m-%d") + ".." + range.end.Format("%Y-%m-%d") + ";";
    }
    text += field("dates", filter);
    return text;
}

OutputRecord::OutputRecord(std::string dir, beneath::Fd journal, bool resumed)
    : dir_(std::move(dir)), journal_(std::move(journal)), resumed_(resumed) {}

std::expected<std::unique_ptr<OutputRecord>, std::string>
OutputRecord::Open(const std::string& dir, const std::string& identity, bool resumed) {
    const std::string base = dir.ends_with('/') ? dir : dir + "/";
    const std::string journalPath = base + kResumeItemsName;
    auto journal = beneath::OpenFile(journalPath, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0600);
    if (!journal) {
        return std::unexpected(beneath::CannotCreateText(journalPath, journal.error()));
    }
    // Held for the file's whole conversion: another run that would resume here meanwhile finds
    // it taken.
    if (::flock(journal->get(), LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(journalPath + " is held by another run");
    }
    // From here the record owns the descriptor and with it the lock, so an early return below
    // gives up both.
    std::unique_ptr<OutputRecord> record(new OutputRecord(base, std::move(*journal), resumed));
    if (resumed) {
        std::optional<std::string> text = ReadOwn(record->journal_.get(), kMaxListBytes);
        auto named = beneath::OpenFile(base + kResumeRunName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const std::optional<std::string> what = named ? ReadOwn(named->get(), kMaxIdentityBytes) : std::nullopt;
        // `what` is empty when the run record cannot be opened or read, and an empty optional
        // equals no identity, so that case is refused here as well.
        if (!text || what != identity) {
            return std::unexpected(base + " holds the output of another run");
        }
        // A line a kill cut short is ended, so the next one starts on a line of its own.
        if (!text->empty() && text->back() != '\n') {
            (void)ItemRecord::Append(record->journal_.get(), "\n");
        }
        // A later line of a key wins: the item was made again.
        ItemRecord parsed;
        parsed.Read(*text);
        for (const auto& [name, listed] : parsed.Entries()) {
            // A tab parts the key from the name actually made: "a.eml", tab, "b.eml" becomes the
            // key "a.eml" with "b.eml" as its made name. Without a tab the key is the made name.
            const size_t tab = name.find('\t');
            if (tab == std::string::npos) {
                record->items_[name] = {name, listed};
            } else {
                record->items_[name.substr(0, tab)] = {name.substr(tab + 1), listed};
            }
        }
        return record;
    }
    // Must come after the lock, or it could empty a list that another run is still writing. It
    // also comes before the new identity is written: a kill in between leaves the old identity
    // with an empty list, not the new identity over old items.
    if (::ftruncate(record->journal_.get(), 0) != 0) {
        return std::unexpected(beneath::CannotCreateText(journalPath, errno));
    }
    if (auto written = WriteWhole(base, kResumeRunName, identity); !written) {
        return std::unexpected(written.error());
    }
    return record;
}

std::unique_ptr<OutputRecord> OutputRecord::Resume(const std::string& dir, const std::string& identity) {
    struct stat st {};
    const std::string base = dir.ends_with('/') ? dir : dir + "/";
    // Only a directory that holds a record: one without is not opened (nor given an empty list).
    if (beneath::StatNoFollow(base + kResumeRunName, st) != 0 || !S_ISREG(st.st_mode) ||
        beneath::StatNoFollow(base + kResumeItemsName, st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    auto opened = Open(dir, identity, true);
    // The reason is dropped: a directory held by another run or made with other settings looks to
    // the caller just like one without a record.
    return opened ? std::move(*opened) : nullptr;
}

std::expected<std::unique_ptr<OutputRecord>, std::string> OutputRecord::Start(const std::string& dir,
                                                                              const std::string& identity) {
    return Open(dir, identity, false);
}

// Gives the form in which paths are listed: with dir_ "/out/", "/out/Inbox/1.eml" becomes
// "Inbox/1.eml". Newline and tab separate the parts of the list, so a path holding either cannot
// be recorded.
std::optional<std::string> OutputRecord::Relative(const std::string& path) const {
    if (!path.starts_with(dir_) || path.size() == dir_.size() || path.find_first_of("\n\t") != std::string::npos) {
        return std::nullopt;
    }
    return path.substr(dir_.size());
}

// True only if the key is listed with this very made name and the file there still has the listed
// device, inode, size and time. A file that was deleted, replaced or changed since gives another
// identity or none, and is not vouched for. An empty `made` stands for the key itself.
bool OutputRecord::Vouches(const std::string& key, const std::string& made) const {
    const auto rel = Relative(key);
    const auto madeRel = Relative(made.empty() ? key : made);
    if (!rel || !madeRel) {
        return false;
    }
    const auto it = items_.find(*rel);
    return it != items_.end() && it->second.first == *madeRel &&
           FileIdentity(made.empty() ? key : made) == it->second.second;
}

// Tells only what the list says; whether the file is still there unchanged is for Vouches to
// check.
std::optional<std::string> OutputRecord::MadeFor(const std::string& key) const {
    const auto rel = Relative(key);
    const auto it = rel ? items_.find(*rel) : items_.end();
    if (it == items_.end()) {
        return std::nullopt;
    }
    return dir_ + it->second.first;
}

// `content`, when given, is the path the identity is read from instead of the made name. A rename
// keeps device, inode, size and modification time, so an identity read before the file gets its
// final name still matches after it. An item without an identity, or outside the directory, is
// silently left unlisted.
void OutputRecord::Made(const std::string& key, const std::string& made, const std::string& content) {
    const auto identity = IdentityAt(!content.empty() ? content : made.empty() ? key : made);
    if (!identity) {
        return;
    }
    const auto rel = Relative(key);
    const auto madeRel = Relative(made.empty() ? key : made);
    if (!rel || !madeRel) {
        return;
    }
    items_[*rel] = {*madeRel, *identity};
    Add(ItemRecord::Line(*rel == *madeRel ? *rel : *rel + "\t" + *madeRel, *identity), !content.empty());
}

// Like Made, but with an identity the caller already has, so the disk is not asked. The line is
// written out at once.
void OutputRecord::MadeAs(const std::string& key, const std::string& made, const std::string& identity) {
    const auto rel = Relative(key);
    const auto madeRel = Relative(made.empty() ? key : made);
    if (!rel || !madeRel) {
        return;
    }
    items_[*rel] = {*madeRel, identity};
    Add(ItemRecord::Line(*rel == *madeRel ? *rel : *rel + "\t" + *madeRel, identity), true);
}

// Runs before the members go, so the last lines are written while the journal is still open and
// locked.
OutputRecord::~OutputRecord() {
    Flush();
}

void OutputRecord::Flush() {
    if (!pending_.empty()) {
        (void)ItemRecord::Append(journal_.get(), pending_);
        pending_.clear();
    }
}

void OutputRecord::Add(const std::string& line, bool beforeNamed) {
    // About a hundred lines: what a kill can cost a resumed run stays small, and the list is no
    // longer one write per item.
    constexpr size_t kHeldBack = 8u << 10;
    pending_ += line;
    // Writes the earlier pending lines along with this one, so the list keeps its order. If a kill
    // comes before the file has its name, the line points at nothing and Vouches turns it down.
    if (beforeNamed || pending_.size() >= kHeldBack) {
        Flush();
    }
}

// Keeps the last folder open, so a series of items in one folder costs one lookup each relative to
// it rather than a walk down the whole path. A path without a folder part, or ending in a slash,
// goes the plain way.
std::optional<std::string> OutputRecord::IdentityAt(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return FileIdentity(path);
    }
    const std::string folder = path.substr(0, slash);
    if (folder != statFolder_ || !statFd_) {
        // Cleared before the attempt, so that after a failed open the old name does not stay
        // paired with a descriptor that is gone.
        statFolder_.clear();
        auto opened = beneath::OpenDirectoryBeneath(folder);
        if (!opened) {
            statFd_ = beneath::Fd();
            return FileIdentity(path);
        }
        statFd_ = std::move(*opened);
        statFolder_ = folder;
    }
    struct stat st {};
    // A link is examined itself rather than followed, and IdentityOf then gives none for it
    // because it is not a regular file.
    if (::fstatat(statFd_.get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return IdentityOf(st);
}

} // namespace engine
