#pragma once
// The Help menu's commands, the same on both pages; they do not test the running flag, so they
// stay available while a task runs.

#include <QString>

class QWidget;

namespace tarnwick::chrome {

inline constexpr const char* kHelpFileName = "Velkora Tarnwick.html";
inline constexpr const char* kHelpMissingText =
    "Velkora Tarnwick help file not found, please re-install the software.";
inline constexpr const char* kProductPage = "https://www.velkora.example/tarnwick/";
inline constexpr const char* kHelpButtonTip = "Help for Velkora Tarnwick";

// The help file's place: the running program's own folder (whatever the working folder).
QString HelpFilePath();
// Opens the help file in the browser, or says it is missing (no owner window). When no browser
// can be started, a message over `page` says so.
void OpenHelpFile(QWidget* page = nullptr);
// Opens the product's page in the default browser, with the wait cursor meanwhile; a message over
// `page` when no browser can be started.
void OpenProductPage(QWidget* page = nullptr);
// The About box, modal over `over`.
void ShowAboutBox(QWidget* over);
// 32771 help, 32774 homepage, 32775 About; any other id does nothing.
void DispatchHelpCommand(int commandId, QWidget* page);

} // namespace tarnwick::chrome
