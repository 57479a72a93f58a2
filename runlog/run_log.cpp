#include "runlog/run_log.h"

#include "runlog/utf16.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace runlog {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kHeaderStars = 149;
constexpr std::u16string_view kLineEnd = u"\r\n";

// Opens `path` as the log: created or emptied, read and write. The exclusive lock stands in
// for a file opened without sharing; it is advisory on this system, so it keeps out another
// copy of this program (which would otherwise interleave its lines), not every process.
std::expected<std::FILE*, std::string> OpenExclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected("cannot create " + path.string() + ": " +
                               std::generic_category().message(errno));
    }
    auto fail = [&](std::string_view what) {
        const int err = errno;
        ::close(fd);
        return std::unexpected("cannot create " + path.string() + ": " + std::string{what} +
                               std::generic_category().message(err));
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail("held open by another process: ");
    }
    // Emptied only once the lock is ours, so a refused open leaves the other holder's file alone.
    if (::ftruncate(fd, 0) != 0) {
        return fail("");
    }
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        return fail("");
    }
    std::setvbuf(file, nullptr, _IOFBF, kBufferSize);
    return file;
}

} // namespace

LocalTime SystemLocalTime() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) {
        return {};
    }
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string LogFileName(const LocalTime& t) {
    using std::to_string;
    return "log_" + to_string(t.day) + "-" + to_string(t.month) + "-" + to_string(t.year) + "-" +
           to_string(t.hour) + "-" + to_string(t.minute) + "-" + to_string(t.second) + ".txt";
}

std::filesystem::path ProgramFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) {
        return {};
    }
    return exe.parent_path();
}

std::filesystem::path UserDataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The base directory specification says a relative value is to be ignored.
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path{xdg} / "VelkoraTarnwick";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path{home} / ".local" / "share" / "VelkoraTarnwick";
    }
    return {};
}

Placement DefaultPlacement() {
    return {ProgramFolder(), UserDataFolder(), SystemLocalTime};
}

RunLog::~RunLog() {
    CloseLog();
}

std::expected<std::filesystem::path, std::string> RunLog::CreateLog(const Placement& placement) {
    const std::string name = LogFileName(placement.clock ? placement.clock() : SystemLocalTime());

    std::lock_guard lock(mutex_);
    CloseLocked();
    path_.clear();

    std::string reasons;
    auto note = [&](const std::string& why) { reasons += (reasons.empty() ? "" : "; ") + why; };
    std::FILE* file = nullptr;
    std::filesystem::path path;
    for (const auto& folder : {placement.programFolder, placement.fallbackFolder}) {
        if (folder.empty()) {
            continue;
        }
        std::error_code ec;
        std::filesystem::create_directories(folder, ec); // the program folder exists already
        path = folder / name;
        auto opened = OpenExclusive(path);
        if (opened) {
            file = *opened;
            break;
        }
        note(opened.error());
    }
    if (file == nullptr) {
        return std::unexpected(reasons.empty() ? std::string{"no folder to create the log in"} : reasons);
    }

    file_ = file;
    path_ = path;
    writeFailed_ = false;
    WriteUnits(u"\uFEFF");
    WriteUnits(std::u16string(kHeaderStars, u'*'));
    WriteUnits(kLineEnd);
    WriteUnits(kLineEnd);
    return path_;
}

void RunLog::WriteUnits(std::u16string_view units) {
    if (file_ == nullptr || units.empty()) {
        return;
    }
    // Byte order spelled out: the file is little-endian on every host.
    bytes_.clear();
    for (char16_t u : units) {
        bytes_.push_back(static_cast<unsigned char>(u & 0xFF));
        bytes_.push_back(static_cast<unsigned char>(u >> 8));
    }
    if (std::fwrite(bytes_.data(), 1, bytes_.size(), file_) != bytes_.size()) {
        writeFailed_ = true;
    }
}

void RunLog::AppendLine(std::string_view utf8) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    WriteUnits(Utf8ToUtf16(utf8));
    WriteUnits(kLineEnd);
}

void RunLog::WriteText(std::string_view utf8) {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) {
        return;
    }
    WriteUnits(Utf8ToUtf16(utf8));
}

bool RunLog::CloseLog() {
    std::lock_guard lock(mutex_);
    return CloseLocked();
}

bool RunLog::CloseLocked() {
    if (file_ == nullptr) {
        return true;
    }
    // fclose flushes the buffer and also drops the lock with the descriptor.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !writeFailed_;
}

bool RunLog::IsOpen() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

std::filesystem::path RunLog::Path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

} // namespace runlog
