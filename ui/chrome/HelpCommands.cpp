/*
 * Carries out the Help menu's commands, with DispatchHelpCommand mapping an id to one of three
 * actions. The help file and the product page both go out through Shell, which also words the
 * message when nothing could be started; the About box runs here as a modal dialog.
 */
#include "ui/chrome/HelpCommands.h"

#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "ui/chrome/CVelkoraAboutDlg.h"
#include "ui/chrome/HelpMenuButton.h"
#include "ui/chrome/MessageBox.h"
#include "ui/chrome/Shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>

namespace tarnwick::chrome {

QString HelpFilePath() {
    // The folder of the program file itself, not the working folder.
    return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromUtf8(kHelpFileName));
}

void OpenHelpFile(QWidget* page) {
    const QString path = HelpFilePath();
    // Checked first so that a missing file gets its own message rather than the one about a
    // program that could not be started.
    if (!QFileInfo::exists(path)) {
        MessageBox::information(nullptr, QString::fromUtf8(kAppTitle), QString::fromUtf8(kHelpMissingText));
        return;
    }
    Shell::openOrSay(page, QUrl::fromLocalFile(path));
}

void OpenProductPage(QWidget* page) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const QUrl address(QString::fromUtf8(kProductPage));
    const bool opened = Shell::open(address);
    // Restored before the failure message, which would otherwise sit under the wait cursor until
    // closed.
    QGuiApplication::restoreOverrideCursor();
    if (!opened)
        Shell::sayCannotOpen(page, address);
}

void ShowAboutBox(QWidget* over) {
    CVelkoraAboutDlg about(over);
    about.exec();
}

void DispatchHelpCommand(int commandId, QWidget* page) {
    switch (commandId) {
    case kCmdHelp:
        OpenHelpFile(page);
        break;
    case kCmdHomepage:
        OpenProductPage(page);
        break;
    case kCmdAbout:
        ShowAboutBox(page);
        break;
    default:
        break;
    }
}

} // namespace tarnwick::chrome
