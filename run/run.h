#pragma once
// A conversion started from its options (engine/run_options.h), the same way for every front
// end: the session that reads the files, the output that keeps the items (a folder in the form
// asked for, or an IMAP account) and the engine's job. The front end keeps what is its own: the
// words or the controls the options come from, the date ranges it built, the log, the page.
// Here because this is the lowest layer that sees every output; a new output is made here.
#include "engine/convert_page.h"
#include "engine/convert_run.h"
#include "engine/run_options.h"
#include "imap/imap_output.h"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace run {

// Asked for an account's secret when the options name no file for it and the environment
// (TARNWICK_IMAP_PASSWORD) holds none: gives it, or why there is none.
using SecretPrompt = std::function<std::expected<std::string, std::string>()>;

// The session factory of a run of `options`: `given` when set (a test's store), else the
// product's PST session with the options' threads, code page and recovery.
[[nodiscard]] engine::SessionFactory SessionFor(const engine::RunOptions& options, engine::SessionFactory given = {});

class Run {
public:
    // What the run reads besides its options; the references must outlive Convert.
    struct Context {
        engine::ConvertPage& page;
        runlog::RunLog& log;
        const filter::DateRangeSet& dateRanges; // built from the options' period or ranges
        filter::NowSource now = {};             // the run's moment; empty: the system clock
        engine::SessionFactory createSession = {}; // empty: SessionFor(options)
    };

    // The run of `options` (its files the full paths to convert), with `running` its flag. An
    // IMAP account is logged in to now, so that a refused login ends the run before anything is
    // made, and the engine's folders go to a private working folder meanwhile. The error is the
    // line that says why the run cannot start.
    [[nodiscard]] static std::expected<std::unique_ptr<Run>, std::string>
    Open(engine::RunOptions options, std::atomic<int>& running, const SecretPrompt& prompt = {});
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    [[nodiscard]] bool IsAccount() const { return account_ != nullptr; }
    // Where the engine makes its folders: the output folder, or the account's working folder.
    [[nodiscard]] const std::string& WorkFolder() const { return workFolder_; }
    // How the summary names the output: the absolute output folder, or the account's address.
    [[nodiscard]] const std::string& Output() const { return output_; }

    // Makes the folder output (container/outputs.h) once the output folder exists; nothing for
    // an account. The error says what could not be made or read there.
    [[nodiscard]] std::expected<void, std::string> MakeFolderOutput();

    // Runs the conversion on the calling thread and gives its summary, `output` set; then ends
    // the output: its working folder goes, its index is made durable, the account is logged out
    // and what ended its upload early is logged.
    engine::RunSummary Convert(const Context& context);

    // After Convert, for an account: what went wrong on the way, and what ended the upload early.
    [[nodiscard]] const std::vector<std::string>& Problems() const { return problems_; }
    [[nodiscard]] const std::optional<imap::Error>& AccountEnd() const { return accountEnd_; }

private:
    Run(engine::RunOptions options, std::atomic<int>& running);

    engine::RunOptions options_;
    std::atomic<int>& running_;
    std::string output_;
    std::string workFolder_;
    bool ownWorkFolder_ = false; // the account's, removed with the run
    std::unique_ptr<imap::ImapOutput> account_;
    std::unique_ptr<engine::ItemOutput> folderOutput_;
    std::vector<std::string> problems_;
    std::optional<imap::Error> accountEnd_;
};

} // namespace run
