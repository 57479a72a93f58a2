#include "cli/plan.h"

#include "cli/json_text.h"
#include "eml/mime.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace cli {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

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

std::optional<ordered_json> ParseJsonText(const std::string& text) {
    ordered_json doc = ordered_json::parse(PairsForByteEscapes(text), nullptr, false);
    if (doc.is_discarded()) {
        return std::nullopt;
    }
    RestoreBytes(doc);
    return doc;
}

std::expected<ordered_json, std::string> ReadJsonFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(path.string() + ": cannot be read: " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto doc = ParseJsonText(text.str());
    if (!doc) {
        return std::unexpected(path.string() + ": not JSON");
    }
    return std::move(*doc);
}

fs::path UnitFolder(const fs::path& planFile, size_t unit) {
    return planFile.parent_path() / kPlanFolderName / ("unit-" + std::to_string(unit));
}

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
        doc["units"].push_back({{"index", i},
                                {"file", u.file},
                                {"first_folder", u.firstFolder},
                                {"end_folder", u.endFolder ? ordered_json(*u.endFolder) : ordered_json(nullptr)},
                                {"items", u.items}});
    }
    doc["rejected_files"] = plan.rejected;
    return JsonText(doc) + "\n";
}

std::expected<Plan, std::string> ReadPlan(const fs::path& planFile) {
    auto doc = ReadJsonFile(planFile);
    if (!doc) {
        return std::unexpected(doc.error());
    }
    const std::string bad = planFile.string() + ": not a plan of this version";
    try {
        if (!doc->is_object() || doc->value("tarnwick_plan", 0) != kPlanVersion) {
            return std::unexpected(bad);
        }
        Plan plan;
        plan.output = (*doc)["output"].get<std::string>();
        const auto& made = (*doc)["made"];
        plan.made = filter::LocalDateTime(made.at(0).get<int>(), made.at(1).get<int>(), made.at(2).get<int>(),
                                          made.at(3).get<int>(), made.at(4).get<int>(), made.at(5).get<int>());
        plan.options = (*doc)["options"].get<std::vector<std::string>>();
        plan.splitOver = (*doc)["split_over"].get<uint64_t>();
        for (const auto& f : (*doc)["files"]) {
            plan.files.push_back({.file = f.at("file").get<std::string>(),
                                  .size = f.at("size").get<uint64_t>(),
                                  .outputDirectory = f.at("output_directory").get<std::string>(),
                                  .folders = f.at("folders").get<size_t>()});
        }
        for (const auto& u : (*doc)["units"]) {
            PlanUnit unit{.file = u.at("file").get<size_t>(),
                          .firstFolder = u.at("first_folder").get<size_t>(),
                          .endFolder = std::nullopt,
                          .items = u.at("items").get<uint64_t>()};
            if (!u.at("end_folder").is_null()) {
                unit.endFolder = u.at("end_folder").get<size_t>();
            }
            if (unit.file >= plan.files.size()) {
                return std::unexpected(bad);
            }
            plan.units.push_back(unit);
        }
        if (doc->contains("rejected_files")) {
            plan.rejected = (*doc)["rejected_files"].get<std::vector<std::string>>();
        }
        if (!plan.made.IsValid()) {
            return std::unexpected(bad);
        }
        return plan;
    } catch (const ordered_json::exception&) {
        return std::unexpected(bad);
    }
}

std::optional<LoadedPlan> LoadPlan(const std::string& operand, std::ostream& err) {
    const fs::path planFile = fs::absolute(operand).lexically_normal();
    auto plan = ReadPlan(planFile);
    if (!plan) {
        err << "tarnwick: " << plan.error() << "\n";
        return std::nullopt;
    }
    return LoadedPlan{planFile, std::move(*plan)};
}

std::expected<void, std::string> WriteFileAtomically(const fs::path& path, const std::string& text) {
    // The temporary name carries the host's process id, so two machines writing the same record
    // (a unit run twice at once) never share one; the last rename wins, whole.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const fs::path temp = path.string() + ".tmp-" + host + "-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(temp.string() + ": " + std::strerror(errno));
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected(temp.string() + ": " + why);
        }
        done += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return std::unexpected(temp.string() + ": " + why);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return std::unexpected(path.string() + ": " + why);
    }
    return {};
}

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
    if (n == 0 || n > (UINT64_MAX >> shift)) {
        return std::nullopt;
    }
    return n << shift;
}

std::vector<size_t> SplitPoints(const std::vector<uint64_t>& weights, size_t parts) {
    std::vector<size_t> starts{0};
    const size_t n = weights.size();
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
        const long double target = (long double)total * cut / parts;
        auto off = [&](size_t p) { return std::abs((long double)before[p] - target); };
        size_t best = starts.back() + 1;
        for (size_t p = best + 1; p <= n - (parts - cut); ++p) {
            if (off(p) < off(best)) {
                best = p;
            }
        }
        starts.push_back(best);
    }
    return starts;
}

OutputList ListOutputs(const std::string& output, const std::vector<std::string>& directories) {
    std::vector<std::pair<std::string, uint64_t>> files;
    const fs::path root(output);
    for (const std::string& dir : directories) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            std::error_code sec;
            if (e.symlink_status(sec).type() == fs::file_type::regular) {
                files.emplace_back(e.path().lexically_relative(root).string(), e.file_size(sec));
            }
        }
    }
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    OutputList list;
    std::string text;
    for (const auto& [name, size] : files) {
        text += name + '\0' + std::to_string(size) + '\n';
        list.bytes += size;
    }
    list.files = files.size();
    list.digest = eml::sha256Hex(text);
    return list;
}

} // namespace cli
