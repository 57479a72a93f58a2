#include "engine/resume_record.h"

#include "filter/date_range_set.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace engine {

namespace {

constexpr size_t kDigestHex = 64;
// The record of what a run is holds a path and a few numbers; anything longer is not one.
constexpr off_t kMaxIdentityBytes = 64 << 10;
// A line per item: a file's worth of items a few times over.
constexpr off_t kMaxListBytes = off_t(256) << 20;

std::string Hex(const uint8_t* bytes, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

// The whole of a regular file of this user's, at most `cap` bytes, read through `fd`.
std::optional<std::string> ReadOwn(int fd, off_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        st.st_size > cap) {
        return std::nullopt;
    }
    std::string text(size_t(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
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
    const std::string temp = dir + name + "." + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".new";
    auto file = beneath::OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!file) {
        return std::unexpected(beneath::CannotCreateText(temp, file.error()));
    }
    const bool written = ItemRecord::Append(file->get(), text) && ::fsync(file->get()) == 0;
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

std::string ItemRecord::Line(const std::string& name, const std::string& digest) {
    return digest + "  " + name + "\n";
}

void ItemRecord::Read(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view line(text.data() + begin, end - begin);
        begin = end + 1;
        if (line.size() > kDigestHex + 2 && line.substr(kDigestHex, 2) == "  " &&
            line.substr(0, kDigestHex).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            Add(std::string(line.substr(kDigestHex + 2)), std::string(line.substr(0, kDigestHex)));
        }
    }
}

const std::string* ItemRecord::Find(const std::string& name) const {
    const auto it = digests_.find(name);
    return it == digests_.end() ? nullptr : &it->second;
}

std::string ItemRecord::Text() const {
    std::string text;
    for (const auto& [name, digest] : digests_) {
        text += Line(name, digest);
    }
    return text;
}

bool ItemRecord::Append(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

std::optional<std::string> FileSha256(const std::string& path) {
    // Non-blocking, so a FIFO put at an item's name is not waited on; it is refused below.
    auto file = beneath::OpenFile(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    sha256_ctx ctx;
    sha256_init(&ctx);
    std::vector<uint8_t> buffer(size_t(1) << 16);
    while (true) {
        const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        sha256_update(&ctx, size_t(n), buffer.data());
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return Hex(digest, sizeof digest);
}

std::string OutputRecord::Identity(const std::string& file, const std::string& form,
                                   const filter::DateRangeSet& ranges) {
    // Each value with its length before it, so no path can pass for another field.
    auto field = [](std::string_view key, const std::string& value) {
        return std::string(key) + " " + std::to_string(value.size()) + ":" + value + "\n";
    };
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    std::string text = "tarnwick resume 1\n" + field("file", ec ? file : absolute.lexically_normal().string());
    struct stat st {};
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
    std::unique_ptr<OutputRecord> record(new OutputRecord(base, std::move(*journal), resumed));
    if (resumed) {
        std::optional<std::string> text = ReadOwn(record->journal_.get(), kMaxListBytes);
        auto named = beneath::OpenFile(base + kResumeRunName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const std::optional<std::string> what = named ? ReadOwn(named->get(), kMaxIdentityBytes) : std::nullopt;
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
        std::string all = parsed.Text();
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end - at);
            at = end + 1;
            const std::string digest = line.substr(0, kDigestHex);
            const std::string name = line.substr(kDigestHex + 2);
            const size_t tab = name.find('\t');
            if (tab == std::string::npos) {
                record->items_[name] = {name, digest};
            } else {
                record->items_[name.substr(0, tab)] = {name.substr(tab + 1), digest};
            }
        }
        return record;
    }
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
    return opened ? std::move(*opened) : nullptr;
}

std::expected<std::unique_ptr<OutputRecord>, std::string> OutputRecord::Start(const std::string& dir,
                                                                              const std::string& identity) {
    return Open(dir, identity, false);
}

std::optional<std::string> OutputRecord::Relative(const std::string& path) const {
    if (!path.starts_with(dir_) || path.size() == dir_.size() || path.find_first_of("\n\t") != std::string::npos) {
        return std::nullopt;
    }
    return path.substr(dir_.size());
}

bool OutputRecord::Vouches(const std::string& key, const std::string& made) const {
    const auto rel = Relative(key);
    const auto madeRel = Relative(made.empty() ? key : made);
    if (!rel || !madeRel) {
        return false;
    }
    const auto it = items_.find(*rel);
    return it != items_.end() && it->second.first == *madeRel && FileSha256(made.empty() ? key : made) == it->second.second;
}

std::optional<std::string> OutputRecord::MadeFor(const std::string& key) const {
    const auto rel = Relative(key);
    const auto it = rel ? items_.find(*rel) : items_.end();
    if (it == items_.end()) {
        return std::nullopt;
    }
    return dir_ + it->second.first;
}

void OutputRecord::Made(const std::string& key, const std::string& made, const std::string& content) {
    const auto rel = Relative(key);
    const auto madeRel = Relative(made.empty() ? key : made);
    const auto digest = FileSha256(!content.empty() ? content : made.empty() ? key : made);
    if (!rel || !madeRel || !digest) {
        return;
    }
    items_[*rel] = {*madeRel, *digest};
    (void)ItemRecord::Append(journal_.get(), ItemRecord::Line(*rel == *madeRel ? *rel : *rel + "\t" + *madeRel, *digest));
}

} // namespace engine
