#pragma once
// The run summary as JSON, written and read here and nowhere else: what `convert --json` prints,
// what a unit of a plan keeps as its summary.json and what `report` reads back and adds up. The
// form is a promise to scripts: its field names and their order do not change.
#include "engine/convert_run.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

namespace engine {

// The counts of a folder, in the order the JSON gives them (per folder, per file and in all).
struct CountField {
    const char* name;
    uint64_t FolderSummary::*field;
};
inline constexpr CountField kCountFields[] = {
    {"items", &FolderSummary::items},       {"saved", &FolderSummary::saved},
    {"filtered", &FolderSummary::filtered}, {"skipped", &FolderSummary::skipped},
    {"unreadable", &FolderSummary::unreadable}, {"failed", &FolderSummary::failed},
    {"damaged", &FolderSummary::damaged},   {"duplicates", &FolderSummary::duplicates}};

// Reading throws nlohmann::ordered_json::exception where a field has the wrong kind of value; a
// field that is missing reads as its default. A failure's errno and a run's `started` are not kept.
void to_json(nlohmann::ordered_json& j, const ItemError& e);
void from_json(const nlohmann::ordered_json& j, ItemError& e);
void to_json(nlohmann::ordered_json& j, const FolderSummary& f);
void from_json(const nlohmann::ordered_json& j, FolderSummary& f);
// A file's "errors" and "folders" must be arrays.
void to_json(nlohmann::ordered_json& j, const FileSummary& f);
void from_json(const nlohmann::ordered_json& j, FileSummary& f);
void to_json(nlohmann::ordered_json& j, const RunSummary& r);
void from_json(const nlohmann::ordered_json& j, RunSummary& r);

// Adds `part`, the summary of some of the folders of the file `whole` sums up (a unit of a plan),
// to `whole`: its folders after those already there, its losses outside an item once each. Every
// part walks the whole folder tree, so the count of items and of unreadable folders is the
// largest any part found. `whole` starts out opened and completed, and stays so while every part is.
void AddPart(FileSummary& whole, const FileSummary& part);

} // namespace engine
