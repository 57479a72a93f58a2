#pragma once
// Shared by the end-to-end tests: convert files with the product's session into a folder, and
// check what came out.
#include "cli/convert_command.h"
#include "engine/resume_record.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

// The record every convert keeps in each file's output directory, so that a killed run can be
// resumed: no item's file.
inline bool IsRunRecord(const std::filesystem::path& p) {
    const std::string name = p.filename().string();
    return name == engine::kResumeRunName || name == engine::kResumeItemsName;
}

// Runs `tarnwick convert --json` in-process; gives the exit code and the parsed summary.
inline std::pair<int, nlohmann::json> Convert(const std::vector<std::string>& files,
                                              const std::filesystem::path& out,
                                              const std::filesystem::path& logs,
                                              const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{"-o", out.string(), "--log", logs.string(), "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), files.begin(), files.end());
    std::ostringstream so, se;
    cli::Console console{so, se, false};
    std::atomic<int> running{0};
    const int code = cli::ConvertCommand(running).Run(args, console);
    nlohmann::json doc = so.str().empty() ? nlohmann::json() : nlohmann::json::parse(so.str());
    return {code, doc};
}

// The PST and OST files of the shared corpus, sorted; none when the corpus is absent.
inline std::vector<std::string> CorpusFiles() {
    const std::filesystem::path corpus = std::filesystem::path(TARNWICK_CORPUS_DIR) / "pst";
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(corpus, ec)) {
        if (e.path().extension() == ".pst" || e.path().extension() == ".ost") {
            files.push_back(e.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The .eml files directly in `dir`.
inline size_t EmlFiles(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        n += e.path().extension() == ".eml" ? 1 : 0;
    }
    return n;
}

// For each converted file of a summary: folder path below the top (names joined by a backslash,
// "" for the top) -> .eml files in its directory. Twins the store told apart with " (n)" add up
// under their common path.
inline std::map<std::string, size_t> FilesPerFolder(const nlohmann::json& file) {
    std::map<std::string, size_t> counts;
    for (const auto& folder : file["folders"]) {
        std::string path = folder["path"];
        const size_t first = path.find('\\');
        path = first == std::string::npos ? std::string() : path.substr(first + 1);
        counts[path] += EmlFiles(folder["directory"]);
    }
    return counts;
}

// Runs the EML check script over a folder; true when every file passes.
inline bool EmlCheckPasses(const std::filesystem::path& dir) {
    const std::string command = "python3 '" + std::string(TARNWICK_SOURCE_DIR) +
                                "/tests/eml/check_eml.py' --quiet '" + dir.string() + "' > '" + dir.string() +
                                ".check.txt' 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace e2e
