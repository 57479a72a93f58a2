/*
 * Keeps one folder per purpose in QSettings, each under its own key. Values are checked when read
 * rather than when written, so a folder that has since vanished reads as empty and the caller can
 * fall back, for instance on desktopOrHome.
 */
#include "ui/chrome/RecentFolders.h"

#include "ui/appcore/CVelkoraTarnwickApp.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <memory>

namespace tarnwick::chrome {
namespace {

QString key(RecentFolder which) {
    switch (which) {
    case RecentFolder::AddFiles:
        return QStringLiteral("Folders/AddFiles");
    case RecentFolder::SearchFiles:
        return QStringLiteral("Folders/SearchFiles");
    case RecentFolder::Output:
        return QStringLiteral("Folders/Output");
    }
    return {};
}

// The organisation and application names are both the settings name, so the file is the same
// whatever names the running program set.
std::unique_ptr<QSettings> openSettings() {
    return std::make_unique<QSettings>(QString::fromUtf8(kSettingsName), QString::fromUtf8(kSettingsName));
}

} // namespace

QString recentFolder(RecentFolder which) {
    const QString folder = openSettings()->value(key(which)).toString();
    // isDir() also turns down a path that now names a file.
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void rememberFolder(RecentFolder which, const QString& folder) {
    // An empty folder, as a cancelled picker returns, leaves the remembered one in place.
    if (folder.isEmpty())
        return;
    // The temporary settings object is destroyed at the end of this statement, which writes the
    // change out.
    openSettings()->setValue(key(which), QDir::cleanPath(folder));
}

QString desktopOrHome() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return !desktop.isEmpty() && QFileInfo(desktop).isDir() ? desktop : QDir::homePath();
}

} // namespace tarnwick::chrome
