// The run summary's JSON: what is written reads back as the same summary, a summary of the wrong
// shape is refused rather than half read, and the parts of one file add up as one run of it.
#include "engine/run_summary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

mailstore::Failure Loss(std::string message, mailstore::FailureKind kind, uint64_t node, uint64_t offset) {
    mailstore::Failure f;
    f.message = std::move(message);
    f.kind = kind;
    f.node = node;
    f.block = node * 2;
    f.offset = offset;
    return f;
}

engine::RunSummary Sample() {
    engine::RunSummary run;
    run.output = "/out";
    run.log = "/logs/log_1-6-2024-12-0-0.txt";
    run.stopped = true;
    run.outputFailed = "no space left on device";
    run.exitCode = 3;
    run.rejected = {"/in/junk.pst"};
    engine::FileSummary file;
    file.file = "/in/a.pst";
    file.outputDirectory = "/out/a.pst/";
    file.opened = true;
    file.error = "stopped";
    file.counted = 9;
    file.foldersUnreadable = 1;
    file.errors = {Loss("folder cannot be listed", mailstore::FailureKind::Damaged, 0x8022, 0x4400)};
    engine::FolderSummary folder{.path = "A\\Inbox", .directory = "/out/a.pst/A/Inbox/", .items = 9, .saved = 6,
                                 .filtered = 1, .skipped = 1, .unreadable = 1, .failed = 1, .damaged = 2,
                                 .duplicates = 0, .itemErrors = {}};
    mailstore::Failure io = Loss("cannot create", mailstore::FailureKind::Io, 0, 0);
    io.side = mailstore::FailureSide::Output;
    folder.itemErrors = {{"item 3", io},
                         {"/out/a.pst/A/Inbox/x.eml", Loss("body", mailstore::FailureKind::Unrendered, 0x21, 0)}};
    folder.itemErrors[1].failure.side = mailstore::FailureSide::Item;
    file.folders = {folder, engine::FolderSummary{.path = "A", .directory = "", .items = 0, .saved = 0,
                                                  .filtered = 0, .skipped = 0, .unreadable = 0, .failed = 0,
                                                  .damaged = 0, .duplicates = 4, .itemErrors = {}}};
    run.files = {file, engine::FileSummary{.file = "/in/b.pst", .outputDirectory = "/out/b.pst/", .opened = false,
                                           .completed = false, .error = "not a PST file", .counted = 0,
                                           .foldersUnreadable = 0, .errors = {}, .folders = {}}};
    return run;
}

} // namespace

TEST(RunSummaryJson, ReadsBackWhatItWrites) {
    const ordered_json written = Sample();
    const auto read = written.get<engine::RunSummary>();
    EXPECT_EQ(ordered_json(read).dump(), written.dump());
    EXPECT_EQ(read.files[0].errors[0].node, 0x8022u);
    EXPECT_EQ(read.files[0].folders[0].itemErrors[0].failure.side, mailstore::FailureSide::Output);
    EXPECT_EQ(read.Total(&engine::FolderSummary::duplicates), 4u);
    // The totals are the folders' sums, with the unreadable folders of every file.
    EXPECT_EQ(written["totals"]["saved"], 6);
    EXPECT_EQ(written["totals"]["folders_unreadable"], 1);
    EXPECT_EQ(written["files"][0]["errors"][0]["node"], "0x8022");
    EXPECT_EQ(written["files"][0]["folders"][0]["item_errors"][0]["offset"], nullptr);
    EXPECT_FALSE(written["files"][0]["folders"][1].contains("item_errors"));
    // A clean run says nothing of an output that failed.
    EXPECT_FALSE(ordered_json(engine::RunSummary()).contains("output_failed"));
}

TEST(RunSummaryJson, RefusesAWrongShape) {
    const ordered_json good = Sample();
    const std::vector<std::pair<const char*, std::function<void(ordered_json&)>>> cases = {
        {"no files", [](ordered_json& d) { d.erase("files"); }},
        {"files not an array", [](ordered_json& d) { d["files"] = 1; }},
        {"errors not an array", [](ordered_json& d) { d["files"][0]["errors"] = "x"; }},
        {"folders missing", [](ordered_json& d) { d["files"][0].erase("folders"); }},
        {"a count as text", [](ordered_json& d) { d["files"][0]["folders"][0]["saved"] = "6"; }},
        {"a node as a number", [](ordered_json& d) { d["files"][0]["errors"][0]["node"] = 5; }},
        {"opened as text", [](ordered_json& d) { d["files"][0]["opened"] = "yes"; }},
    };
    for (const auto& [what, spoil] : cases) {
        ordered_json doc = good;
        spoil(doc);
        EXPECT_THROW((void)doc.get<engine::RunSummary>(), ordered_json::exception) << what;
    }
}

TEST(RunSummaryJson, PartsOfAFileAddUp) {
    const engine::RunSummary sample = Sample();
    engine::FileSummary first = sample.files[0];
    first.folders.resize(1);
    first.error.clear();
    engine::FileSummary second = sample.files[0];
    second.folders.erase(second.folders.begin());
    second.counted = 12;
    second.completed = true;
    engine::FileSummary whole;
    whole.opened = true;
    whole.completed = true;
    engine::AddPart(whole, first);
    engine::AddPart(whole, second);
    EXPECT_TRUE(whole.opened);
    EXPECT_FALSE(whole.completed); // the first part did not complete
    EXPECT_EQ(whole.error, "stopped");
    EXPECT_EQ(whole.counted, 12u);
    EXPECT_EQ(whole.foldersUnreadable, 1u);
    EXPECT_EQ(whole.errors.size(), 1u); // met by both parts, said once
    ASSERT_EQ(whole.folders.size(), 2u);
    EXPECT_EQ(whole.folders[0].path, "A\\Inbox");
    EXPECT_EQ(whole.folders[1].path, "A");
}
