/*
 * Shows a run's progress on stderr, as one line redrawn in place on a terminal and as plain lines
 * elsewhere. Status texts set label_ and ItemsProgress sets the counts; Draw turns both, with the
 * rate since RunStartUpdate, into a line through BarLine. A new folder is drawn at once, while
 * counts are drawn at most ten times a second. lineShown_ remembers whether a bar stands on the
 * current line, so that a message can wipe it first.
 */
#include "cli/terminal_page.h"

#include <algorithm>
#include <cstdio>

namespace cli {

namespace {

// SetStatusText knows the per-item texts by this prefix alone; a text worded otherwise is handled
// as an ordinary status.
constexpr std::string_view kItemStatus = "Processing folder: ";
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// Cuts UTF-8 text to at most `width` characters (continuation bytes do not count).
std::string CutToWidth(const std::string& text, size_t width) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == width) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    return text;
}

} // namespace

std::string TrimmedStatus(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) {
        --end;
    }
    return text.substr(0, end);
}

TerminalPage::TerminalPage(Console& console, std::atomic<int>& running, int columns)
    : console_(console), running_(running), columns_(std::max(columns, 20)) {}

std::string TerminalPage::BarLine(uint64_t done, uint64_t counted, double perSecond, const std::string& label,
                                  int columns) {
    constexpr int kBarWidth = 24;
    // The larger figure keeps the bar within its width: 5 done of 20 fill 5 * 24 / 20 = 6 cells,
    // and 7 done with 5 counted shows 7/7 and a full bar.
    const uint64_t total = std::max(done, counted);
    const int filled = total == 0 ? 0 : static_cast<int>(done * kBarWidth / total);
    std::string line;
    line.push_back('[');
    line.append(size_t(filled), '#');
    line.append(size_t(kBarWidth - filled), '.');
    line.append("] ");
    char figures[96];
    std::snprintf(figures, sizeof figures, "%llu/%llu items  %.0f items/s",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), perSecond);
    line += figures;
    if (!label.empty()) {
        // Folder names are the store's: shown, never obeyed, and measured as shown.
        line.append("  ").append(VisibleText(label));
    }
    // One column stays free, since a line that fills the width may wrap, and "\r" would then
    // return to the wrong row.
    return CutToWidth(line, size_t(columns - 1));
}

void TerminalPage::ClearLine() {
    if (lineShown_) {
        PutControl(console_.err, "\r\x1b[K");
        lineShown_ = false;
    }
}

void TerminalPage::Draw(bool force) {
    if (!console_.errIsTerminal) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < kRedrawEvery) {
        return;
    }
    lastDraw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? double(done_) / seconds : 0;
    PutControl(console_.err, "\r\x1b[K");
    console_.err << BarLine(done_, counted_, rate, label_, columns_) << std::flush;
    lineShown_ = true;
}

void TerminalPage::SetStatusText(const std::string& text) {
    const std::string status = TrimmedStatus(text);
    if (status.starts_with(kItemStatus)) {
        // "Processing folder: D [i/n]": the bar shows the folder, the counts say the rest.
        const size_t bracket = status.rfind(" [");
        // Without a " [" the length wraps round to a huge value, and substr takes all that follows
        // the prefix.
        const std::string folder = status.substr(kItemStatus.size(), bracket - kItemStatus.size());
        if (folder != label_) {
            label_ = folder;
            Draw(true);
        }
        return;
    }
    if (console_.errIsTerminal) {
        label_ = status;
        Draw(true);
    } else {
        // One piece: std::cerr flushes after each <<, and a line in two writes cost a system
        // call per folder for nothing.
        console_.err << status + "\n";
    }
}

void TerminalPage::SetProgressPos(int64_t) {}
void TerminalPage::SetProgressRange(int64_t, int64_t) {}

void TerminalPage::RunStartUpdate() {
    start_ = std::chrono::steady_clock::now();
    Draw(true);
}

void TerminalPage::RunEndUpdate() {
    running_.store(0);
    if (console_.errIsTerminal) {
        label_.clear();
        Draw(true);
        console_.err << "\n";
        // The finished bar stays on the screen above the line end, so a later message has nothing
        // to clear.
        lineShown_ = false;
    }
}

void TerminalPage::ShowMessage(const std::string& text) {
    ClearLine();
    console_.err << text + "\n" << std::flush;
}

void TerminalPage::ItemsProgress(uint64_t done, uint64_t counted) {
    // Kept even when the redraw is skipped, so the next one, at the latest the forced one in
    // RunEndUpdate, shows the newest figures.
    done_ = done;
    counted_ = counted;
    Draw(false);
}

} // namespace cli
