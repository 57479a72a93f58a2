#pragma once
// The application object: the state the pages and their tasks share, the texts of the application
// shell, and the ending sequence. No window lives here, so the pages link this library and the
// program's main links the pages, never the other way round.

#include "filter/date_range_set.h"
#include "runlog/run_log.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>

class QTableWidget;

// "Velkora Tarnwick v1.0": the title of both pages and the About box, the caption of the message boxes.
inline constexpr const char* kAppTitle = "Velkora Tarnwick v1.0";
// The per-user settings name; the folders the user last worked in are remembered under it.
inline constexpr const char* kSettingsName = "VelkoraTarnwickv1";
inline constexpr const char* kAnotherInstanceText = "Another instance of application is already running";

class CVelkoraTarnwickApp {
public:
    CVelkoraTarnwickApp();
    // Empties the date range set and closes a log that no close handler closed.
    ~CVelkoraTarnwickApp();
    CVelkoraTarnwickApp(const CVelkoraTarnwickApp&) = delete;
    CVelkoraTarnwickApp& operator=(const CVelkoraTarnwickApp&) = delete;

    // The file list page's list; set once while that page initialises, before any task can start.
    // Column 0 of each row is the full path of one PST file. GUI thread only.
    QTableWidget* m_pFileList = nullptr;
    // 1 while an add-files task, a folder search or a conversion runs. Tasks read it between items
    // and end at the first 0 they see; Stop clears it from the GUI thread.
    std::atomic<int> m_running{0};
    runlog::RunLog m_logFile;
    filter::DateRangeSet m_dateRanges;

    // The PST paths of the file list, in list order (GUI thread only; a task that needs them takes
    // this copy before it starts, since the list cannot change while the running flag is set).
    QStringList FilePaths() const;

    // The program file's name without its extension: the caption of the two boxes raised as the
    // framework's application message box (the Stop question, a refusal on the options page).
    static QString AppName();

    // Confirmed close, from either page: closes the run log if it is open and posts the quit that
    // ends the file list page's modal run, and with it the program (exit code 0).
    void EndProgram();
    // Tests replace what "post the quit" does; the program posts QCoreApplication::exit(0).
    void SetQuitHandler(std::function<void()> quit);

    // Where the file list page creates the run log: beside the program, else the per-user data
    // folder. Tests put it in a folder of their own with a fixed clock.
    runlog::Placement LogPlacement() const;
    void SetLogPlacement(runlog::Placement placement);

private:
    std::function<void()> m_quit;
    std::optional<runlog::Placement> m_logPlacement;
};

// The one application object.
extern CVelkoraTarnwickApp theApp;
