#pragma once
// The conversion run's page on a terminal: status texts, progress and messages go to stderr. On
// a terminal one line is redrawn in place (a bar with the items done, the items counted so far,
// the rate and the folder in hand); otherwise each status text is one plain line, without the
// per-item ones, so a log file or a pipe gets a readable record.
#include "cli/console.h"
#include "engine/convert_page.h"

#include <atomic>
#include <chrono>
#include <string>

namespace cli {

class TerminalPage final : public engine::ConvertPage {
public:
    TerminalPage(Console& console, std::atomic<int>& running, int columns = 80);

    void SetStatusText(const std::string& text) override;
    void SetProgressPos(int64_t pos) override;
    void SetProgressRange(int64_t lower, int64_t upper) override;
    // Counting shows as its status text; a terminal has no bar to animate meanwhile.
    void StartProgressTimer() override {}
    void StopProgressTimer() override {}
    void RunStartUpdate() override;
    void RunEndUpdate() override;
    void ShowMessage(const std::string& text) override;
    void ItemsProgress(uint64_t done, uint64_t counted) override;

    // The bar line for the figures given (what the terminal shows), cut to `columns`.
    static std::string BarLine(uint64_t done, uint64_t counted, double perSecond, const std::string& label,
                               int columns);

private:
    void Draw(bool force);
    void ClearLine();

    Console& console_;
    std::atomic<int>& running_;
    int columns_;
    std::string label_;
    uint64_t done_ = 0;
    uint64_t counted_ = 0;
    bool lineShown_ = false;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDraw_{};
};

// A status or log text without the line end and blank some of them carry.
std::string TrimmedStatus(const std::string& text);

} // namespace cli
