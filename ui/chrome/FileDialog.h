#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tarnwick::chrome {

// The open-file dialog and the folder picker, behind a seam that tests answer in advance.
class FileDialog {
public:
    // Several existing files; filter in Qt's form ("PST File(s) (*.pst)"); defaultSuffix is added to a
    // typed name without one. Empty list when cancelled.
    static QStringList getOpenFileNames(QWidget* parent, const QString& title, const QString& filter,
                                        const QString& defaultSuffix);
    // One existing folder; the instruction is the dialog's caption. Empty when cancelled.
    static QString getExistingDirectory(QWidget* parent, const QString& instruction, const QString& startDir);

    // Test seam: the next dialog of the kind returns this without being shown. An empty list or an
    // empty folder stands for Cancel.
    static void setNextFileNames(const QStringList& names);
    static void setNextDirectory(const QString& folder);
    // In test mode an unprepared dialog is not shown and answers Cancel.
    static void setTestMode(bool on);
    // How many dialogs were asked for since the last call (test mode or prepared only).
    static int takeAskedCount();
};

} // namespace tarnwick::chrome
