#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace tarnwick::chrome {

// The open-file dialog and the folder picker, behind a seam that tests answer in advance.
class FileDialog {
public:
    // Several existing files; filters in Qt's form ("PST File(s) (*.pst)"), the first one selected;
    // defaultSuffix is added to a typed name without one; the dialog opens in startDir (empty: the
    // working folder). Empty list when cancelled.
    static QStringList getOpenFileNames(QWidget* parent, const QString& title, const QStringList& filters,
                                        const QString& defaultSuffix, const QString& startDir = {});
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
    // The folder the last dialog of either kind opened in (or would have, in test mode).
    static QString lastStartDir();

    // Qt's open-file dialog returns only the files selected in its list once a typed name has
    // selected one there, so of several quoted names ("a.pst" "b.ost") those hidden by the current
    // filter would be lost without a word. This adds every name of the edit's text (in `folder`,
    // with the default suffix where a name has none) that `selected` lacks, in the order typed.
    static QStringList withTypedNames(const QStringList& selected, const QString& editText,
                                      const QString& folder, const QString& defaultSuffix);
};

} // namespace tarnwick::chrome
