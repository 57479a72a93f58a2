#include "runlog/run_log.h"

#include "runlog/utf16.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace runlog {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kHeaderStars = 149;
constexpr std::u16string_view kLineEnd = u"\r\n";
// Starts within one second that a folder can take before creation gives up on it.
constexpr int kMaxDuplicates = 1000;

struct OpenError {
    int err = 0;
    std::string text;
};

// Creates `path` as a new file, never opening one that exists: two starts in the same second
// (two command-line runs from a script, say) each get a file of their own, and neither empties
// nor interleaves with the other's.
std::expected<std::FILE*, OpenError> CreateNew(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        return std::unexpected(
            OpenError{err, "cannot create " + path.string() + ": " + std::generic_category().message(err)});
    }
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(
            OpenError{err, "cannot create " + path.string() + ": " + std::generic_category().message(err)});
    }
    std::setvbuf(file, nullptr, _IOFBF, kBufferSize);
    return file;
}

// The path as it is compared: links resolved where it exists, no trailing separator.
std::filesystem::path Comparable(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path out = std::filesystem::weakly_canonical(p, ec);
    if (ec) {
        out = p;
    }
    out = out.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) {
        out = out.parent_path();
    }
    return out;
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

std::string LogFileName(const LocalTime& t, int duplicate) {
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on a literal put in front of a
    // temporary string.
    std::string name = "log_";
    for (int field : {t.day, t.month, t.year, t.hour, t.minute, t.second}) {
        name += std::to_string(field);
        name += '-';
    }
    name.pop_back();
    if (duplicate > 1) {
        name += '_';
        name += std::to_string(duplicate);
    }
    name += ".txt";
    return name;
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

std::filesystem::path UserStateFolder() {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path{xdg} / "VelkoraTarnwick";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path{home} / ".local" / "state" / "VelkoraTarnwick";
    }
    return {};
}

bool IsSystemProgramFolder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return false;
    }
    // Root may write these, but a log there is a file the package manager does not know and
    // that no user looks for.
    static constexpr std::string_view kSystemFolders[] = {
        "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
        "/usr/games", "/usr/local/games", TARNWICK_INSTALL_BINDIR};
    const std::filesystem::path candidate = Comparable(folder);
    for (std::string_view system : kSystemFolders) {
        if (!system.empty() && candidate == Comparable(std::filesystem::path{system})) {
            return true;
        }
    }
    return false;
}

Placement DefaultPlacement() {
    std::filesystem::path program = ProgramFolder();
    if (IsSystemProgramFolder(program)) {
        program.clear();
    }
    return {std::move(program), UserDataFolder(), SystemLocalTime};
}

Placement CommandLinePlacement() {
    return {UserStateFolder(), {}, SystemLocalTime};
}

RunLog::~RunLog() {
    CloseLog();
}

std::expected<std::filesystem::path, std::string> RunLog::CreateLog(const Placement& placement) {
    const LocalTime when = placement.clock ? placement.clock() : SystemLocalTime();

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
        for (int duplicate = 1; duplicate <= kMaxDuplicates && file == nullptr; ++duplicate) {
            path = folder / LogFileName(when, duplicate);
            auto created = CreateNew(path);
            if (created) {
                file = *created;
            } else if (created.error().err != EEXIST || duplicate == kMaxDuplicates) {
                note(created.error().text);
                break;
            }
        }
        if (file != nullptr) {
            break;
        }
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

std::u16string ReadLogText(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        units.push_back(char16_t(uint8_t(bytes[i]) | (uint16_t(uint8_t(bytes[i + 1])) << 8)));
    }
    return units;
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

void RunLog::WriteLogText(std::u16string_view units) {
    std::lock_guard lock(mutex_);
    WriteUnits(units);
}

bool RunLog::CloseLog() {
    std::lock_guard lock(mutex_);
    return CloseLocked();
}

bool RunLog::CloseLocked() {
    if (file_ == nullptr) {
        return true;
    }
    // fclose flushes the buffer; its result says whether that last write reached the disk.
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return closed && !writeFailed_;
}

bool RunLog::Flush() {
    std::lock_guard lock(mutex_);
    return file_ != nullptr && std::fflush(file_) == 0;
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
