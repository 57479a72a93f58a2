/*
 * Writes, reads and checks the plan that cuts a conversion into units, and holds the file helpers
 * this needs. PlanJsonText and ReadPlan are the two directions: text is read with a size cap,
 * parsed, its byte escapes restored, its fields taken by PlanFromJson and the whole judged by
 * CheckPlan; LoadPlan then ties the plan to the folder it lies in. Files and folders are reached
 * through open folder descriptors (Dir), one name at a time where links must not be followed.
 * SplitPoints finds even cuts, and ListOutputs sums up the files written so that two states can be
 * compared by digest.
 */
#include "cli/plan.h"

#include "beneath/write_all.h"
#include "cli/json_text.h"
#include "eml/mime.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// PlanJsonText writes this number and PlanFromJson refuses any other, so raise it when the meaning
// of a field changes.
constexpr int kPlanVersion = 1;

// JsonText writes a byte that is not UTF-8 as the lone surrogate \udcXX, which a strict parser
// refuses. Each such escape is read as U+10FF00 + XX (a private-use code point, written as its
// surrogate pair) and turned back into its byte after parsing.
std::string PairsForByteEscapes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        if (text[i + 1] == 'u' && i + 6 <= text.size() && (text.compare(i + 2, 2, "dc") == 0 ||
                                                            text.compare(i + 2, 2, "DC") == 0)) {
            out += "\\udbff\\udf";
            out.append(text, i + 4, 2);
            i += 5;
            continue;
        }
        out.append(text, i, 2); // any other escape, a backslash's own included, as it stands
        ++i;
    }
    return out;
}

std::string BytesForPrivatePairs(const std::string& s) {
    // U+10FFXX in UTF-8: F4 8F BF|BE ..; only XX from 0x80 to 0xFF were made above.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        if (i + 3 < s.size() && b(0) == 0xF4 && b(1) == 0x8F && (b(2) == 0xBE || b(2) == 0xBF) &&
            (b(3) & 0xC0) == 0x80) {
            // The last two bytes carry six bits each. F4 8F BE 80 gives U+10FF80 and so the byte
            // 0x80; F4 8F BF BF gives U+10FFFF and so 0xFF. A third byte of BE covers 0x80 to
            // 0xBF, and BF covers 0xC0 to 0xFF.
            const unsigned cp = 0x10F000u | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
            if ((cp & 0xFF) >= 0x80) {
                out += static_cast<char>(cp & 0xFF);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Changes the document in place, going down through arrays and objects. Only values are restored;
// the keys of objects stay as they were parsed.
void RestoreBytes(ordered_json& value) {
    if (value.is_string()) {
        value = BytesForPrivatePairs(value.get<std::string>());
    } else if (value.is_array() || value.is_object()) {
        for (auto& child : value) {
            RestoreBytes(child);
        }
    }
}

} // namespace

// The order is fixed: the escapes are replaced before parsing because the parser would refuse
// them, and the bytes come back after it because raw ones are no valid JSON text either. The false
// argument makes a syntax error give a discarded value instead of an exception.
std::optional<ordered_json> ParseJsonText(const std::string& text) {
    ordered_json doc = ordered_json::parse(PairsForByteEscapes(text), nullptr, false);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    RestoreBytes(doc);
    return doc;
}

// The cap is in bytes and is applied before parsing. The shown name serves messages alone; the
// file opened is name within dir.
std::expected<ordered_json, std::string> ReadJsonFile(const Dir& dir, const std::string& name, uint64_t cap,
                                                      const std::string& shown) {
    auto text = ReadBoundedFile(dir, name, cap, shown);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto doc = ParseJsonText(*text);
    if (!doc) {
        return std::unexpected(shown + ": not JSON");
    }
    return std::move(*doc);
}

bool IsPlanOption(const std::string& option) {
    if (option == "--recover") {
        return true;
    }
    for (const std::string_view name : {"--period=", "--range=", "--codepage="}) {
        // A value must follow the equals sign: --range= alone is refused. What the value says is
        // not checked here.
        if (option.starts_with(name) && option.size() > name.size()) {
            return true;
        }
    }
    return false;
}


// A link at the end of this path is followed, unlike in Sub. The flags make a path that is no
// folder fail at the open itself.
std::expected<Dir, std::string> Dir::Open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    return Dir(fd);
}

std::expected<Dir, std::string> Dir::Sub(const std::string& name, bool make, const std::string& shown) const {
    // Exactly one name is accepted, so the result cannot lie above this folder or more than one
    // level below it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return std::unexpected(shown + ": not a name in its folder");
    }
    // A folder that is already there is no error, as another process may have made it a moment
    // before. Whether the name really is a folder is settled by the open that follows.
    if (make && ::mkdirat(fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(shown + ": cannot make the folder: " + std::strerror(errno));
    }
    const int fd = ::openat(this->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, because building the message may itself change errno.
        const int err = errno;
        return std::unexpected(shown + (err == ELOOP || err == ENOTDIR
                                            ? ": not a folder (a link, or a file)"
                                            : std::string(": ") + std::strerror(err)));
    }
    return Dir(fd);
}

// Goes down one name at a time through Sub, so a link at any level is refused, where a single open
// of the whole path would follow links in its middle. Nothing is created on the way.
std::expected<Dir, std::string> Dir::Below(std::string_view relative, const std::string& shown) const {
    // Starts from a duplicate, so replacing at during the walk leaves this object's own descriptor
    // open.
    Dir at(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
    if (at.fd() < 0) {
        return std::unexpected(shown + ": " + std::strerror(errno));
    }
    while (!relative.empty() && relative.back() == '/') {
        relative.remove_suffix(1);
    }
    size_t begin = 0;
    // For a/b the pieces begin at 0 and 2, and the next start, 4, is past the size of 3 and ends
    // the loop. An empty path still goes round once, and Sub refuses the empty name; a doubled
    // slash is refused in the same way.
    while (begin <= relative.size()) {
        const size_t end = std::min(relative.find('/', begin), relative.size());
        auto next = at.Sub(std::string(relative.substr(begin, end - begin)), false, shown);
        if (!next) {
            return std::unexpected(next.error());
        }
        at = std::move(*next);
        begin = end + 1;
    }
    return at;
}

// The type and size tests are made on the open descriptor, not on the name, so they hold for the
// very file that is read even if the name is replaced meanwhile.
std::expected<std::string, std::string> ReadBoundedFile(const Dir& dir, const std::string& name, uint64_t cap,
                                                        const std::string& shown) {
    // Non-blocking, so a FIFO put in a record's place is not waited on; it is refused below.
    const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(shown + ": cannot be read: " + std::strerror(errno));
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(shown + ": cannot be read: " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(shown + ": not a regular file");
    }
    const std::string tooLarge =
        shown + ": larger than " + std::to_string(cap >> 20) + " MiB, more than it may be";
    // Tested before the buffer is made, so the size a file claims cannot make this allocate more
    // than the cap.
    if (uint64_t(st.st_size) > cap) {
        return std::unexpected(tooLarge);
    }
    std::string text(size_t(st.st_size), '\0');
    size_t done = 0;
    // One byte more than it said it holds, to see a file that grew while it was read.
    char extra = 0;
    // For a file of 10 bytes the loop asks for 10, or what is left of them after a short read, and
    // then for one more into extra. End of file at that point is the normal way out; a byte
    // arriving there means the file has grown.
    while (true) {
        char* into = done < text.size() ? text.data() + done : &extra;
        const size_t want = done < text.size() ? text.size() - done : 1;
        const ssize_t n = ::read(fd, into, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(shown + ": cannot be read: " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        if (done >= text.size()) {
            return std::unexpected(shown + ": changed while it was read");
        }
        done += size_t(n);
    }
    // A file cut short during the read reaches its end early, and the unread tail of zero bytes is
    // dropped here.
    text.resize(done);
    return text;
}

// Judges the name itself and not what a link points at, by the effective user. A name that cannot
// be looked up counts as not owned.
bool OwnedByMe(const Dir& dir, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid();
}

// Unit 3 gets the folder unit-3 inside kPlanFolderName, beside the plan file.
fs::path UnitFolder(const fs::path& planFile, size_t unit) {
    return planFile.parent_path() / kPlanFolderName / ("unit-" + std::to_string(unit));
}

// The keys must match those PlanFromJson asks for. JsonText is used rather than dump so that file
// names that are not UTF-8 can be restored exactly on reading.
std::string PlanJsonText(const Plan& plan) {
    ordered_json doc;
    doc["tarnwick_plan"] = kPlanVersion;
    doc["output"] = plan.output;
    doc["made"] = {plan.made.Year(), plan.made.Month(), plan.made.Day(),
                   plan.made.Hour(), plan.made.Minute(), plan.made.Second()};
    doc["options"] = plan.options;
    doc["split_over"] = plan.splitOver;
    doc["files"] = ordered_json::array();
    for (const PlanFile& f : plan.files) {
        doc["files"].push_back({{"file", f.file},
                                {"size", f.size},
                                {"output_directory", f.outputDirectory},
                                {"folders", f.folders}});
    }
    doc["units"] = ordered_json::array();
    for (size_t i = 0; i < plan.units.size(); ++i) {
        const PlanUnit& u = plan.units[i];
        // The index is written but not read back: a unit's number is its position in the array. An
        // end_folder of null means up to the last folder of the file.
        doc["units"].push_back({{"index", i},
                                {"file", u.file},
                                {"first_folder", u.firstFolder},
                                {"end_folder", u.endFolder ? ordered_json(*u.endFolder) : ordered_json(nullptr)},
                                {"items", u.items}});
    }
    doc["rejected_files"] = plan.rejected;
    return JsonText(doc) + "\n";
}

namespace {

// The plan as written, its parts checked one by one; whether it holds together is CheckPlan's.
std::expected<Plan, std::string> PlanFromJson(const ordered_json& doc, const std::string& bad) {
    // A missing key or a value of the wrong type makes at or get throw, and all such cases end in
    // the one message given as bad.
    try {
        // A document without the version key yields 0 here and is refused like one of another
        // version.
        if (!doc.is_object() || doc.value("tarnwick_plan", 0) != kPlanVersion) {
            return std::unexpected(bad);
        }
        Plan plan;
        plan.output = doc.at("output").get<std::string>();
        const auto& made = doc.at("made");
        plan.made = filter::LocalDateTime(made.at(0).get<int>(), made.at(1).get<int>(), made.at(2).get<int>(),
                                          made.at(3).get<int>(), made.at(4).get<int>(), made.at(5).get<int>());
        plan.options = doc.at("options").get<std::vector<std::string>>();
        plan.splitOver = doc.at("split_over").get<uint64_t>();
        const auto& files = doc.at("files");
        const auto& units = doc.at("units");
        // The counts are compared before the entries are copied out, so a plan of far too many
        // units is dropped early.
        if (!files.is_array() || !units.is_array() || units.size() > kMaxUnits ||
            files.size() > units.size()) {
            return std::unexpected(
                bad + " (" + std::to_string(files.size()) + " files, " + std::to_string(units.size()) +
                " units: at least one unit a file, at most " + std::to_string(kMaxUnits) + " units)");
        }
        for (const auto& f : files) {
            plan.files.push_back({.file = f.at("file").get<std::string>(),
                                  .size = f.at("size").get<uint64_t>(),
                                  .outputDirectory = f.at("output_directory").get<std::string>(),
                                  .folders = f.at("folders").get<size_t>()});
        }
        for (const auto& u : units) {
            PlanUnit unit{.file = u.at("file").get<size_t>(),
                          .firstFolder = u.at("first_folder").get<size_t>(),
                          .endFolder = std::nullopt,
                          .items = u.at("items").get<uint64_t>()};
            if (!u.at("end_folder").is_null()) {
                unit.endFolder = u.at("end_folder").get<size_t>();
            }
            // CheckPlan uses this number as an index without testing it again, so the range has to
            // be secured here.
            if (unit.file >= plan.files.size()) {
                return std::unexpected(bad);
            }
            plan.units.push_back(unit);
        }
        // The one list that may be absent; it then stays empty.
        if (doc.contains("rejected_files")) {
            plan.rejected = doc["rejected_files"].get<std::vector<std::string>>();
        }
        if (!plan.made.IsValid()) {
            return std::unexpected(bad);
        }
        return plan;
    } catch (const ordered_json::exception&) {
        return std::unexpected(bad);
    }
}

// Whether `dir` is `parent` and one name more.
bool IsOneNameBelow(const std::string& dir, const std::string& parent) {
    // Below /out, /out/a passes; /out and /out/ have no name left, and /outer fails because its
    // character at position 4 is not a slash.
    if (dir.size() <= parent.size() + 1 || !dir.starts_with(parent) || dir[parent.size()] != '/') {
        return false;
    }
    const std::string_view name(dir.data() + parent.size() + 1, dir.size() - parent.size() - 1);
    // A NUL is refused because system calls would end the name there and use a shorter one than
    // was checked.
    return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// What a plan that does not hold together is refused for; nullopt when it holds.
std::optional<std::string> CheckPlan(const Plan& plan) {
    const fs::path output(plan.output);
    // The text must equal its own normal form, so /a/../b is refused. Normalising keeps a slash at
    // the end, which is why that has a test of its own; the root alone may end in one.
    if (plan.output.empty() || !output.is_absolute() || output.lexically_normal().string() != plan.output ||
        (plan.output.size() > 1 && plan.output.back() == '/') ||
        plan.output.find('\0') != std::string::npos) {
        return "its output folder \"" + plan.output + "\" is not an absolute path as plan writes it";
    }
    for (const std::string& option : plan.options) {
        if (!IsPlanOption(option)) {
            return "the option \"" + option +
                   "\" is not one a plan may give (only --period=, --range=, --codepage=, --recover)";
        }
    }
    if (plan.files.empty()) {
        return "it has no files";
    }
    std::set<std::string> directories;
    for (const PlanFile& f : plan.files) {
        if (!IsOneNameBelow(f.outputDirectory, plan.output)) {
            return "the output folder of " + f.file + ", \"" + f.outputDirectory + "\", is not a folder of " +
                   plan.output;
        }
        // insert reports false for a folder already seen, so two files cannot write into the same
        // place.
        if (!directories.insert(f.outputDirectory).second) {
            return "two files share the output folder " + f.outputDirectory;
        }
    }
    // Each file's folders, cut into units: from the first on, each unit beginning where the one
    // before it ends, the last going to the end; nothing left over, nothing twice, nothing empty.
    std::vector<std::vector<const PlanUnit*>> byFile(plan.files.size());
    // The pointers lead into plan.units, so sorting them below leaves the plan's own order, and
    // with it the unit numbers, unchanged.
    for (const PlanUnit& u : plan.units) {
        byFile[u.file].push_back(&u);
    }
    for (size_t f = 0; f < plan.files.size(); ++f) {
        auto& units = byFile[f];
        const PlanFile& file = plan.files[f];
        const std::string which = "the units of " + file.file;
        if (units.empty()) {
            return file.file + " has no unit";
        }
        std::ranges::sort(units, {}, &PlanUnit::firstFolder);
        if (units.front()->firstFolder != 0) {
            return which + " leave out its first folders";
        }
        for (size_t k = 0; k < units.size(); ++k) {
            const PlanUnit& u = *units[k];
            const bool last = k + 1 == units.size();
            // For a file of 10 folders with units from 0 to 4 and from 4 on, the ends are 4 and
            // 10. If the folders were not counted (0), a last unit without an end gets its first
            // folder plus 1, so that it does not look empty. The 0 for an earlier unit without an
            // end is caught by the next test.
            const size_t end = u.endFolder.value_or(last ? std::max(file.folders, u.firstFolder + 1) : 0);
            if (!u.endFolder && !last) {
                return which + " overlap";
            }
            if (end <= u.firstFolder || (file.folders != 0 && end > file.folders)) {
                return which + " include one of no folders, or of folders it does not have";
            }
            // Without a count there is nothing to measure cuts against, so such a file may have
            // just one unit, running from its first folder to the end.
            if (file.folders == 0 && units.size() > 1) {
                return which + " cut a file whose folders were not counted";
            }
            // After a unit ending at 4, a next start of 3 is an overlap and a start of 5 leaves
            // folder 4 out.
            if (!last && units[k + 1]->firstFolder != end) {
                return which + (units[k + 1]->firstFolder < end ? " overlap" : " leave out folders");
            }
            if (last && u.endFolder && *u.endFolder != file.folders) {
                return which + " leave out its last folders";
            }
        }
    }
    return std::nullopt;
}

} // namespace

// Needs a path with a folder part, since that folder is opened first; LoadPlan sees to this by
// making the path absolute.
std::expected<Plan, std::string> ReadPlan(const fs::path& planFile) {
    auto folder = Dir::Open(planFile.parent_path());
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto text = ReadBoundedFile(*folder, planFile.filename().string(), kMaxPlanBytes, planFile.string());
    if (!text) {
        return std::unexpected(text.error());
    }
    const std::string bad = planFile.string() + ": not a plan of this version";
    // Each unit names its first folder once: a plan of too many is refused before it is held
    // whole in memory (one that spells the name otherwise is refused after, by its count).
    size_t units = 0;
    // The step of 14 is the length of the key with its two quotes, so the search resumes right
    // after the match.
    for (size_t at = 0; (at = text->find("\"first_folder\"", at)) != std::string::npos; at += 14) {
        if (++units > kMaxUnits) {
            return std::unexpected(bad + " (more than " + std::to_string(kMaxUnits) + " units)");
        }
    }
    ordered_json doc = ordered_json::parse(PairsForByteEscapes(*text), nullptr, false);
    if (doc.is_discarded()) {
        return std::unexpected(planFile.string() + ": not JSON");
    }
    RestoreBytes(doc);
    auto plan = PlanFromJson(doc, bad);
    if (!plan) {
        return plan;
    }
    // Runs last, on a plan whose fields have their types and whose file numbers are within range.
    if (auto why = CheckPlan(*plan)) {
        return std::unexpected(planFile.string() + ": not a sound plan: " + *why);
    }
    return plan;
}

// Reports failures on err itself; a caller that gets nullopt need not print more.
std::optional<LoadedPlan> LoadPlan(const std::string& operand, std::ostream& err) {
    if (operand.empty()) {
        err << "tarnwick: no plan given\n";
        return std::nullopt;
    }
    // Made absolute and normal so that the parent folder can be compared as text with the output
    // folder, which CheckPlan requires in the same form.
    const fs::path planFile = fs::absolute(operand).lexically_normal();
    auto plan = ReadPlan(planFile);
    if (!plan) {
        err << "tarnwick: " << plan.error() << "\n";
        return std::nullopt;
    }
    // A plan's units write only into the folder that holds it: an output folder named elsewhere
    // (or reached through a link) is refused.
    const fs::path folder = planFile.parent_path();
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    // Either spelling will do, the folder as it was named or its path with links resolved. If
    // resolving fails, only the first can match.
    if (plan->output != folder.string() && (ec || plan->output != real.string())) {
        err << "tarnwick: " << planFile.string() << ": its output folder " << plan->output
            << " is not the folder that holds it\n";
        return std::nullopt;
    }
    auto opened = Dir::Open(plan->output);
    if (!opened) {
        err << "tarnwick: " << opened.error() << "\n";
        return std::nullopt;
    }
    // Equal text does not prove it is the same folder by the time it is opened, so the device and
    // inode of the two open folders are compared. The descriptor tested here is the one handed on
    // in LoadedPlan.
    struct stat mine{};
    struct stat theirs{};
    auto here = Dir::Open(folder);
    if (!here || ::fstat(here->fd(), &mine) != 0 || ::fstat(opened->fd(), &theirs) != 0 ||
        mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) {
        err << "tarnwick: " << planFile.string() << ": its output folder " << plan->output
            << " is not the folder that holds it\n";
        return std::nullopt;
    }
    return LoadedPlan{planFile, std::move(*plan), std::move(*opened)};
}

std::expected<void, std::string> WriteFileAtomically(const Dir& dir, const std::string& name,
                                                     const std::string& text, const std::string& shown) {
    // The temporary name is made for this write alone (O_EXCL: a name already there, a link
    // planted there included, is never opened), so two machines writing the same record (a unit
    // run twice at once) never share one; the last rename wins, whole.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // A slash in the host name would turn the temporary name into a path. The buffer starts as
    // zeros and its last byte is kept back, so the name has an end even if it was cut.
    for (char& c : host) {
        c = c == '/' ? '_' : c;
    }
    std::string temp;
    int fd = -1;
    // Only a name that is already taken is worth another try with a new number; another error
    // would just come again.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        uint64_t nonce = 0;
        if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) {
            nonce = std::random_device{}();
        }
        // Sixteen hex digits for the 64 bits, and the closing NUL.
        char tag[17];
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(nonce));
        temp = name + ".tmp-" + host + "-" + std::to_string(::getpid()) + "-" + tag;
        fd = ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return std::unexpected(shown + ": cannot make a new file beside it: " + std::strerror(errno));
    }
    // Removes the temporary file and builds the error. The error number comes in as an argument,
    // read before unlinkat can change errno.
    auto fail = [&](int err) {
        ::unlinkat(dir.fd(), temp.c_str(), 0);
        return std::unexpected(shown + ": " + std::strerror(err));
    };
    if (!beneath::WriteAll(fd, text)) {
        // Saved before close, which may set errno anew.
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // The data must be on the disk before the rename. Otherwise a crash could leave the final name
    // pointing at a file that is empty or cut short.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // Checked because some file systems, NFS among them, report a failed write only at close. The
    // descriptor is not closed a second time.
    if (::close(fd) != 0) {
        return fail(errno);
    }
    // rename replaces whatever is at the name, a link itself rather than what it points at.
    if (::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
        return fail(errno);
    }
    return {};
}

// The path must have a folder part: for a bare file name parent_path is empty, and opening that
// fails.
std::expected<void, std::string> WriteFileAtomically(const fs::path& path, const std::string& text) {
    auto dir = Dir::Open(path.parent_path());
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return WriteFileAtomically(*dir, path.filename().string(), text, path.string());
}

// Reads a whole number, then at most one of k, m, g or t in powers of 1024, then an optional B.
// 64kB gives 65536, and 10G gives 10737418240. Zero, fractions such as 1.5G, signs and blanks are
// refused.
std::optional<uint64_t> ParseSize(std::string_view text) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    std::string_view unit(end, size_t(text.data() + text.size() - end));
    if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) {
        unit.remove_suffix(1);
    }
    int shift = 0;
    if (unit.size() == 1) {
        switch (unit[0]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: return std::nullopt;
        }
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    // Compares before shifting, as a shift would silently lose the top bits. With T the largest
    // number accepted is 16777215; one more would be 2 to the power of 64.
    if (n == 0 || n > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return n << shift;
}

// Gives the start of each stretch, beginning with 0. Weights 5, 1, 1, 5 in two parts have a total
// of 12 and a target of 6; the sum before position 2 is exactly 6, so the result is 0 and 2.
std::vector<size_t> SplitPoints(const std::vector<uint64_t>& weights, size_t parts) {
    std::vector<size_t> starts{0};
    const size_t n = weights.size();
    // No more stretches than positions, so that none is empty. With no weights, or with one part
    // or fewer, the single start 0 comes back.
    parts = std::min(parts, n);
    if (parts <= 1) {
        return starts;
    }
    uint64_t total = 0;
    for (const uint64_t w : weights) {
        total += w;
    }
    std::vector<uint64_t> before(n + 1, 0); // before[p]: the sum of the first p weights
    for (size_t p = 0; p < n; ++p) {
        before[p + 1] = before[p] + weights[p];
    }
    // Each cut where the sum before it comes nearest to its share of the total (the earliest of
    // equals), at least one position after the last cut and early enough to leave one for each
    // stretch still to come.
    for (size_t cut = 1; cut < parts; ++cut) {
        // Worked out in floating point, since total times cut could overflow 64 bits.
        const long double target = (long double)total * cut / parts;
        auto off = [&](size_t p) { return std::abs((long double)before[p] - target); };
        size_t best = starts.back() + 1;
        // With 4 weights in 3 parts the first cut may go no further than 2, which leaves positions
        // 2 and 3 for the other two stretches.
        for (size_t p = best + 1; p <= n - (parts - cut); ++p) {
            if (off(p) < off(best)) {
                best = p;
            }
        }
        starts.push_back(best);
    }
    return starts;
}

// Takes in the regular files that lie directly in the given folders, not those further down. The
// names in the digest are relative to the output folder, so where that folder lies has no
// influence on it.
std::expected<OutputList, std::string> ListOutputs(const Dir& root, const std::string& output,
                                                   const std::vector<std::string>& directories) {
    std::vector<std::pair<std::string, uint64_t>> files;
    for (const std::string& dir : directories) {
        // The slash is part of the prefix, so /outer does not pass for a folder of /out.
        if (!dir.starts_with(output + "/")) {
            return std::unexpected(dir + ": not a folder of " + output);
        }
        std::string relative = dir.substr(output.size() + 1);
        while (!relative.empty() && relative.back() == '/') {
            relative.pop_back();
        }
        auto opened = root.Below(relative, dir);
        if (!opened) {
            // Below reports its error as text, so the case is recognised by the system's wording,
            // which Sub puts at the end of its message. Changing that message would break this
            // test.
            if (opened.error().ends_with(std::strerror(ENOENT))) {
                continue; // removed since: it holds no files
            }
            return std::unexpected(opened.error());
        }
        // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
        // duplicate; opened keeps its own for fstatat.
        const int fd = ::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0);
        DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (listing == nullptr) {
            if (fd >= 0) {
                ::close(fd);
            }
            continue;
        }
        while (const dirent* e = ::readdir(listing)) {
            struct stat st{};
            // Links are not followed and so are not regular files here; the entries . and .. drop
            // out as folders.
            if (::fstatat(opened->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                files.emplace_back(relative + "/" + e->d_name, uint64_t(st.st_size));
            }
        }
        ::closedir(listing);
    }
    // readdir gives names in no fixed order, so sorting is what makes the digest repeatable. It
    // also brings equal entries together for unique, so a folder named twice in the list counts
    // once.
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    OutputList list;
    std::string text;
    for (const auto& [name, size] : files) {
        // A file name may hold a newline or digits but not a NUL, so the NUL marks without doubt
        // where the name ends and the size begins.
        text += name + '\0' + std::to_string(size) + '\n';
        list.bytes += size;
    }
    list.files = files.size();
    list.digest = eml::sha256Hex(text);
    return list;
}

} // namespace cli
