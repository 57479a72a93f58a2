/*
 * Turns the results of a run into JSON and back, and merges the summaries of several parts of one
 * file. The JSON library finds the to_json and from_json pairs by their argument types, so writing
 * or reading a run's list of files descends by itself to folders and then to item errors. Totals
 * are worked out from the folders on writing and passed over on reading, so the folder counts are
 * what a reader adds up again. The helpers in the unnamed namespace hold the conventions both
 * directions share, such as null for an id of zero.
 */
#include "engine/run_summary.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

namespace engine {

using nlohmann::ordered_json;

namespace {

// The last entry of each table is the fallback both for a value and for a name that has no entry,
// so a new kind goes in before Other.
constexpr std::pair<mailstore::FailureKind, const char*> kKindNames[] = {
    {mailstore::FailureKind::NotFound, "not found"}, {mailstore::FailureKind::Damaged, "damaged"},
    {mailstore::FailureKind::Io, "i/o"},             {mailstore::FailureKind::Limit, "limit"},
    {mailstore::FailureKind::Unrendered, "unrendered"}, {mailstore::FailureKind::Other, "other"}};
constexpr std::pair<mailstore::FailureSide, const char*> kSideNames[] = {
    {mailstore::FailureSide::Store, "store"}, {mailstore::FailureSide::Item, "item"},
    {mailstore::FailureSide::Output, "output"}};

template <class E, size_t N> const char* NameOf(const std::pair<E, const char*> (&names)[N], E value) {
    for (const auto& [v, name] : names) {
        if (v == value) {
            return name;
        }
    }
    return names[N - 1].second;
}

// A name this version does not know reads as the last of the table's (other, output).
template <class E, size_t N> E ValueOf(const std::pair<E, const char*> (&names)[N], const std::string& name) {
    for (const auto& [v, text] : names) {
        if (name == text) {
            return v;
        }
    }
    return names[N - 1].first;
}

// Ids as the log shows them: hex, null when none.
ordered_json Hex(uint64_t id) {
    if (id == 0) {
        return nullptr;
    }
    // A 64-bit id takes at most 16 hex digits, so the conversion always fits. It writes no
    // terminating zero, hence the string built up to `end`: 8354 becomes "0x20a2".
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, id, 16).ptr;
    return "0x" + std::string(text, end);
}

uint64_t FromHex(const ordered_json& j) {
    if (j.is_null()) {
        return 0;
    }
    const std::string text = j.get<std::string>();
    uint64_t id = 0;
    // Text without the prefix, or with no hex digit after it, leaves the id at 0, which is the
    // same as null. A value that is neither null nor a string has already thrown above.
    if (text.size() > 2 && text.starts_with("0x")) {
        std::from_chars(text.data() + 2, text.data() + text.size(), id, 16);
    }
    return id;
}

// The fallback stands in only for a missing key. A key that is there with null throws for the
// types read here, so fields written through OrNull are read with FromOrNull instead.
template <class T> T Field(const ordered_json& j, const char* key, T fallback) {
    const auto it = j.find(key);
    return it == j.end() ? fallback : it->template get<T>();
}

// A text that is null when empty.
ordered_json OrNull(const std::string& text) {
    return text.empty() ? ordered_json(nullptr) : ordered_json(text);
}
std::string FromOrNull(const ordered_json& j, const char* key) {
    const auto it = j.find(key);
    return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// The side is not written here: only an item's error carries one, added by its own to_json.
ordered_json FailureJson(const mailstore::Failure& f) {
    return {{"kind", NameOf(kKindNames, f.kind)},
            {"message", f.message},
            {"node", Hex(f.node)},
            {"block", Hex(f.block)},
            {"offset", f.offset == 0 ? ordered_json(nullptr) : ordered_json(f.offset)}};
}

mailstore::Failure ReadFailure(const ordered_json& j) {
    mailstore::Failure f;
    f.kind = ValueOf(kKindNames, Field<std::string>(j, "kind", "other"));
    f.message = Field<std::string>(j, "message", "");
    // A missing key and an explicit null both arrive as null and read as 0, the reverse of what
    // FailureJson writes.
    f.node = FromHex(j.value("node", ordered_json(nullptr)));
    f.block = FromHex(j.value("block", ordered_json(nullptr)));
    const auto offset = j.value("offset", ordered_json(nullptr));
    f.offset = offset.is_null() ? 0 : offset.get<uint64_t>();
    return f;
}

// Keys and their order come from kCountFields, which also drives the reading and the adding up, so
// a count added to that table is handled in all three.
ordered_json Counts(const FolderSummary& f) {
    ordered_json j = ordered_json::object();
    for (const CountField& c : kCountFields) {
        j[c.name] = f.*c.field;
    }
    return j;
}

void AddCounts(FolderSummary& sum, const FolderSummary& f) {
    for (const CountField& c : kCountFields) {
        sum.*c.field += f.*c.field;
    }
}

} // namespace

void to_json(ordered_json& j, const ItemError& e) {
    j = {{"item", e.item}, {"side", NameOf(kSideNames, e.failure.side)}};
    // Appends the failure's keys to the same object, giving item, side, kind, message, node,
    // block, offset rather than a nested object.
    j.update(FailureJson(e.failure));
}

void from_json(const ordered_json& j, ItemError& e) {
    e.item = Field<std::string>(j, "item", "");
    e.failure = ReadFailure(j);
    e.failure.side = ValueOf(kSideNames, Field<std::string>(j, "side", "store"));
}

void to_json(ordered_json& j, const FolderSummary& f) {
    j = {{"path", f.path}, {"directory", f.directory}};
    j.update(Counts(f));
    // Only where there are any, so a clean run's summary keeps its form.
    if (!f.itemErrors.empty()) {
        j["item_errors"] = f.itemErrors;
    }
}

void from_json(const ordered_json& j, FolderSummary& f) {
    f.path = Field<std::string>(j, "path", "");
    f.directory = Field<std::string>(j, "directory", "");
    for (const CountField& c : kCountFields) {
        f.*c.field = Field<uint64_t>(j, c.name, 0);
    }
    f.itemErrors = Field<std::vector<ItemError>>(j, "item_errors", {});
}

void to_json(ordered_json& j, const FileSummary& f) {
    j = ordered_json::object();
    j["file"] = f.file;
    j["output_directory"] = f.outputDirectory;
    j["opened"] = f.opened;
    j["completed"] = f.completed;
    if (f.resumed) { // only then, so the summary of any other run keeps its form
        j["resumed"] = true;
    }
    j["error"] = OrNull(f.error);
    j["items_counted"] = f.counted;
    j["folders_unreadable"] = f.foldersUnreadable;
    // Set to an array first so that a file without errors gives [] and not a missing key, which
    // from_json would refuse.
    j["errors"] = ordered_json::array();
    for (const mailstore::Failure& e : f.errors) {
        j["errors"].push_back(FailureJson(e));
    }
    j["folders"] = f.folders;
    FolderSummary total;
    for (const FolderSummary& folder : f.folders) {
        AddCounts(total, folder);
    }
    j["totals"] = Counts(total);
}

void from_json(const ordered_json& j, FileSummary& f) {
    f.file = Field<std::string>(j, "file", "");
    f.outputDirectory = Field<std::string>(j, "output_directory", "");
    f.opened = Field<bool>(j, "opened", false);
    f.completed = Field<bool>(j, "completed", false);
    f.resumed = Field<bool>(j, "resumed", false);
    f.error = FromOrNull(j, "error");
    f.counted = Field<uint64_t>(j, "items_counted", 0);
    f.foldersUnreadable = Field<uint64_t>(j, "folders_unreadable", 0);
    // These two keys are required: at() throws when one is missing, where Field would fall back to
    // a default.
    const ordered_json& errors = j.at("errors");
    const ordered_json& folders = j.at("folders");
    // Checked before the loop because iterating over a null would pass as an empty list, and over
    // a single number or string as a list of one.
    if (!errors.is_array() || !folders.is_array()) {
        throw ordered_json::type_error::create(302, "a file's errors and folders must be arrays", &j);
    }
    // The loop below appends, so entries already in `f` have to go first; the folders are assigned
    // whole.
    f.errors.clear();
    for (const ordered_json& e : errors) {
        f.errors.push_back(ReadFailure(e));
    }
    f.folders = folders.get<std::vector<FolderSummary>>();
}

void to_json(ordered_json& j, const RunSummary& r) {
    j = ordered_json::object();
    j["output"] = r.output;
    j["log"] = OrNull(r.log);
    j["stopped"] = r.stopped;
    if (!r.outputFailed.empty()) {
        j["output_failed"] = r.outputFailed;
    }
    j["exit_code"] = r.exitCode;
    j["files"] = r.files;
    FolderSummary total;
    for (const FileSummary& file : r.files) {
        for (const FolderSummary& folder : file.folders) {
            AddCounts(total, folder);
        }
    }
    j["rejected_files"] = r.rejected;
    j["totals"] = Counts(total);
    // Kept per file and not per folder, so it is no part of kCountFields and is added after the
    // counts.
    j["totals"]["folders_unreadable"] = r.FoldersUnreadable();
}

void from_json(const ordered_json& j, RunSummary& r) {
    r.output = Field<std::string>(j, "output", "");
    r.log = FromOrNull(j, "log");
    r.stopped = Field<bool>(j, "stopped", false);
    r.outputFailed = Field<std::string>(j, "output_failed", "");
    r.exitCode = Field<int>(j, "exit_code", 0);
    r.files = j.at("files").get<std::vector<FileSummary>>();
    r.rejected = Field<std::vector<std::string>>(j, "rejected_files", {});
}

void AddPart(FileSummary& whole, const FileSummary& part) {
    whole.opened = whole.opened && part.opened;
    whole.completed = whole.completed && part.completed;
    // The first part with an error gives the file's error; those of later parts are dropped.
    if (whole.error.empty()) {
        whole.error = part.error;
    }
    // Two parts that each counted 120 items give 120, not 240.
    whole.counted = std::max(whole.counted, part.counted);
    whole.foldersUnreadable = std::max(whole.foldersUnreadable, part.foldersUnreadable);
    // Side and errno take no part in the comparison. The tuple holds references, so it must not
    // outlive the failure it was made from.
    const auto key = [](const mailstore::Failure& f) {
        return std::tie(f.kind, f.message, f.node, f.block, f.offset);
    };
    for (const mailstore::Failure& e : part.errors) {
        // Looks through the merged list as it grows, so a failure repeated within one part is also
        // kept once.
        if (std::ranges::none_of(whole.errors, [&](const mailstore::Failure& had) { return key(had) == key(e); })) {
            whole.errors.push_back(e);
        }
    }
    // Folders are not compared, so parts must cover separate stretches; a folder in two parts
    // would count twice in the totals.
    whole.folders.insert(whole.folders.end(), part.folders.begin(), part.folders.end());
}

} // namespace engine
