#pragma once
// The folders the user last worked in, remembered between starts in the per-user settings under
// the program's settings name: where Add files, Search files and the output-folder browser open
// next time.

#include <QString>

namespace tarnwick::chrome {

enum class RecentFolder { AddFiles, SearchFiles, Output };

// The folder last remembered for `which`, when it still exists; else empty.
QString recentFolder(RecentFolder which);
void rememberFolder(RecentFolder which, const QString& folder);

// Where the output-folder browser starts when nothing is remembered: the desktop folder when the
// desktop has one, else the home folder.
QString desktopOrHome();

} // namespace tarnwick::chrome
