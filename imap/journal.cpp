#include "imap/journal.h"

#include "pst/errno_text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace imap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "tarnwick-imap-journal 1 ";
// A journal far larger than any mailbox's record is not one of ours.
constexpr off_t kMaxJournal = off_t(1) << 30;

std::string Sha256Hex(const std::string& text) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t md[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof md, md);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t b : md) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

} // namespace

fs::path Journal::Folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr && home[0] == '/' ? home : "/tmp") / ".local" / "state";
    }
    return base / "VelkoraTarnwick" / "imap";
}

std::expected<Journal, std::string> Journal::Open(const std::string& identity, const std::string& mailbox,
                                                  uint32_t uidValidity) {
    const fs::path folder = Folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    (void)::chmod(folder.c_str(), 0700);
    // Named by a digest: the account and mailbox names come from the command line and the store.
    const fs::path path = folder / (Sha256Hex(identity + '\n' + mailbox).substr(0, 40) + ".journal");
    Journal journal;
    journal.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (journal.fd_ < 0) {
        return std::unexpected("cannot open the journal " + path.string() + ": " + pst::errnoText(errno));
    }
    struct stat st {};
    std::string text;
    if (::fstat(journal.fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kMaxJournal) {
        text.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::pread(journal.fd_, text.data() + got, text.size() - got, off_t(got));
            if (n <= 0) {
                break;
            }
            got += size_t(n);
        }
        text.resize(got);
    }
    const std::string header = std::string(kMagic) + std::to_string(uidValidity) + "\n";
    if (text.starts_with(header)) {
        journal.fresh_ = false;
        size_t at = header.size();
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                break; // torn by a kill
            }
            const std::string_view line(text.data() + at, end - at);
            at = end + 1;
            if (line.size() < 3 || line[1] != ' ') {
                continue;
            }
            std::string_view rest = line.substr(2);
            const std::string key(rest.substr(0, rest.find(' ')));
            if (line[0] == 'P') {
                journal.pending_.insert(key);
            } else if (line[0] == 'C') {
                journal.pending_.erase(key);
                journal.confirmed_.insert(key);
            }
        }
        if (text.back() != '\n') {
            // The next line must start on a line of its own.
            journal.Line("");
        }
    } else {
        if (::ftruncate(journal.fd_, 0) != 0) {
            return std::unexpected("cannot start the journal " + path.string() + ": " + pst::errnoText(errno));
        }
        journal.Line(header.substr(0, header.size() - 1));
    }
    return journal;
}

Journal::Journal(Journal&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), fresh_(other.fresh_), confirmed_(std::move(other.confirmed_)),
      pending_(std::move(other.pending_)) {}

Journal& Journal::operator=(Journal&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        fresh_ = other.fresh_;
        confirmed_ = std::move(other.confirmed_);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

Journal::~Journal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Journal::Line(const std::string& line) {
    // One write per line with O_APPEND: a kill leaves whole lines and at most one torn one.
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // the server is still asked about what the journal lacks
        }
        done += size_t(n);
    }
}

void Journal::MarkPending(const std::string& key) {
    if (pending_.insert(key).second) {
        Line("P " + key);
    }
}

void Journal::MarkConfirmed(const std::string& key, uint32_t uid) {
    pending_.erase(key);
    if (confirmed_.insert(key).second) {
        Line("C " + key + " " + std::to_string(uid));
    }
}

} // namespace imap
