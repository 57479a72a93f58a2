/*
 * Keeps message keys in a set in memory and their lines in an append-only file. Open loads the
 * file's whole lines into keys_; from then on Add and Forget change only the set, and Record only
 * the file. Writing and syncing are separate too: Sync waits for the disk, while SyncLater hands
 * the work to a Syncer thread started on first use. The index owns the descriptor, and its
 * destructor ends that thread before the last sync and the close.
 */
#include "container/duplicate_index.h"
#include "beneath/write_all.h"

#include "pst/errno_text.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace container {

namespace {

constexpr size_t kDigestHex = 64;

// Takes 64 lowercase hex digits, a blank and at least one more character, so 66 bytes or more;
// Open passes over other lines without an error.
bool WellFormed(std::string_view line) {
    if (line.size() < kDigestHex + 2 || line[kDigestHex] != ' ') {
        return false;
    }
    for (size_t i = 0; i < kDigestHex; ++i) {
        const char c = line[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

// Equal to a line of the file without its line end, so Open can put lines into the set as they
// are.
std::string DuplicateIndex::Key(const std::string& digest, const std::string& messageId) {
    return digest + ' ' + (messageId.empty() ? std::string("-") : messageId);
}

std::expected<DuplicateIndex, std::string> DuplicateIndex::Open(const std::filesystem::path& outputFolder) {
    std::filesystem::path path = outputFolder / std::string(kIndexFileName);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return std::unexpected("cannot open " + path.string() + ": " + pst::errnoText(errno));
    }
    // From here the index owns fd, so each early return below closes it through the destructor.
    DuplicateIndex index(std::move(path), fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(index.path_.string() + " is not a file");
    }
    std::string text;
    char buffer[64 << 10];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected("cannot read " + index.path_.string() + ": " + pst::errnoText(errno));
        }
        if (n == 0) {
            break;
        }
        at += n;
        text.append(buffer, size_t(n));
        // Whole lines go into the set as they come, so the text held stays one line long.
        size_t begin = 0;
        for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            const std::string_view line(text.data() + begin, end - begin);
            if (WellFormed(line)) {
                index.keys_.emplace(line);
            }
        }
        // What remains is the start of an unfinished line, which the next read continues; after
        // the last read it is a line without an end, and it never enters the set.
        text.erase(0, begin);
    }
    // A line a crash cut short is ended, so the next line starts on a line of its own.
    if (!text.empty() && !beneath::WriteAll(fd, "\n")) {
        return std::unexpected("cannot write " + index.path_.string() + ": " + pst::errnoText(errno));
    }
    return index;
}

// Syncs the file whenever asked, one sync for any number of requests made while one runs.
struct DuplicateIndex::Syncer {
    explicit Syncer(int file) : fd(file), thread([this] { Run(); }) {}
    ~Syncer() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_one();
        thread.join();
    }
    void Request() {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        wake.notify_one();
    }
    void Run() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return pending || stop; });
            // Looked at before stop, so a request made just before the end still gets its sync.
            if (!pending) {
                return;
            }
            // Cleared before the sync starts: a request arriving meanwhile sets it again and gets
            // another round, since its lines may have missed this one. Three such requests cost
            // one more sync, not three.
            pending = false;
            lock.unlock();
            ::fsync(fd);
            lock.lock();
        }
    }
    const int fd;
    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    bool stop = false;
    std::thread thread; // last: it starts once the rest is ready
};

DuplicateIndex::DuplicateIndex(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

// `other` is left with -1, so its destructor closes nothing. Only the pointer to a running Syncer
// moves, so the `this` its thread holds stays valid.
DuplicateIndex::DuplicateIndex(DuplicateIndex&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), keys_(std::move(other.keys_)),
      syncer_(std::move(other.syncer_)) {}

void DuplicateIndex::SyncLater() {
    if (!syncer_) {
        syncer_ = std::make_unique<Syncer>(fd_);
    }
    syncer_->Request();
}

DuplicateIndex::~DuplicateIndex() {
    // Joins the thread first; otherwise it could sync a descriptor already closed or reused for
    // another file.
    syncer_.reset();
    if (fd_ >= 0) {
        ::fsync(fd_);
        ::close(fd_);
    }
}

std::expected<void, std::string> DuplicateIndex::Record(const std::vector<std::string>& keys) {
    std::string lines;
    for (const std::string& key : keys) {
        lines += key;
        lines += '\n';
    }
    if (!lines.empty() && !beneath::WriteAll(fd_, lines)) {
        return std::unexpected("cannot write " + path_.string() + ": " + pst::errnoText(errno));
    }
    return {};
}

std::expected<void, std::string> DuplicateIndex::Sync() {
    if (::fsync(fd_) != 0) {
        return std::unexpected("cannot write " + path_.string() + ": " + pst::errnoText(errno));
    }
    return {};
}

} // namespace container
