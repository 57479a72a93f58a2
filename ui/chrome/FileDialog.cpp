/*
 * Answers a request for files or a folder either from a prepared answer or by running the Qt
 * dialog. Both dialog methods first lock the one shared state, note the start folder there, and
 * return early when an answer waits or test mode is on. Otherwise the real dialog runs, and the
 * open-file path then merges the quoted names typed in its edit with the selection.
 */
#include "ui/chrome/FileDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::chrome {
namespace {

struct SeamState {
    std::mutex mutex;
    std::optional<QStringList> files;
    std::optional<QString> folder;
    bool testMode = false;
    int asked = 0;
    QString lastStartDir;
};

SeamState& seam() {
    static SeamState state;
    return state;
}

} // namespace

void FileDialog::setNextFileNames(const QStringList& names) {
    std::lock_guard lock(seam().mutex);
    // One slot, not a queue: a second call before the dialog is asked for replaces the first
    // answer.
    seam().files = names;
}

void FileDialog::setNextDirectory(const QString& folder) {
    std::lock_guard lock(seam().mutex);
    seam().folder = folder;
}

void FileDialog::setTestMode(bool on) {
    std::lock_guard lock(seam().mutex);
    seam().testMode = on;
    // Prepared answers are dropped whether the mode goes on or off, so they have to be set after
    // this call.
    seam().files.reset();
    seam().folder.reset();
    seam().asked = 0;
}

int FileDialog::takeAskedCount() {
    std::lock_guard lock(seam().mutex);
    return std::exchange(seam().asked, 0);
}

QString FileDialog::lastStartDir() {
    std::lock_guard lock(seam().mutex);
    return seam().lastStartDir;
}

QStringList FileDialog::getOpenFileNames(QWidget* parent, const QString& title, const QStringList& filters,
                                         const QString& defaultSuffix, const QString& startDir) {
    {
        std::lock_guard lock(seam().mutex);
        seam().lastStartDir = startDir;
        // A prepared answer is used even outside test mode.
        if (seam().files || seam().testMode) {
            ++seam().asked;
            // The exchange empties the slot, so an answer serves one dialog; with none prepared,
            // the empty list reads as Cancel.
            return std::exchange(seam().files, std::nullopt).value_or(QStringList{});
        }
    }
    // The lock has been released here: exec() runs a nested event loop, and a handler calling back
    // into this class would otherwise lock the same mutex twice.
    QFileDialog dialog(parent, title, startDir);
    dialog.setNameFilters(filters);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setDefaultSuffix(defaultSuffix);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // The edit is found by the object name inside Qt's own dialog; if there is none, the selection
    // is returned as it is.
    const auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    return edit ? withTypedNames(dialog.selectedFiles(), edit->text(), dialog.directory().absolutePath(),
                                 defaultSuffix)
                : dialog.selectedFiles();
}

QStringList FileDialog::withTypedNames(const QStringList& selected, const QString& editText,
                                       const QString& folder, const QString& defaultSuffix) {
    QStringList names = selected;
    if (!editText.contains(QLatin1Char('"')))
        return names; // one name: the dialog takes it as typed
    const QStringList tokens = editText.split(QLatin1Char('"'));
    // "a.pst" "b.ost" splits into an empty token, a.pst, a blank, b.ost and an empty token, so the
    // names sit at 1 and 3.
    for (qsizetype i = 1; i < tokens.size(); i += 2) { // the even tokens are the blanks between names
        QString name = tokens[i];
        if (name.isEmpty())
            continue;
        // With the suffix pst, mail becomes mail.pst, but mail.2020 already has a suffix and
        // stays.
        if (!defaultSuffix.isEmpty() && QFileInfo(name).suffix().isEmpty())
            name += QLatin1Char('.') + defaultSuffix;
        // A name typed with a full path keeps it; cleaning both sides lets different spellings
        // such as ./a.pst compare equal. Since names grows in the loop, a name typed twice is
        // added once.
        const QString path = QDir::cleanPath(QDir(folder).absoluteFilePath(name));
        const bool listed = std::any_of(names.begin(), names.end(),
                                        [&](const QString& n) { return QDir::cleanPath(n) == path; });
        if (!listed)
            names << path;
    }
    return names;
}

QString FileDialog::getExistingDirectory(QWidget* parent, const QString& instruction,
                                         const QString& startDir) {
    {
        std::lock_guard lock(seam().mutex);
        seam().lastStartDir = startDir;
        if (seam().folder || seam().testMode) {
            ++seam().asked;
            return std::exchange(seam().folder, std::nullopt).value_or(QString{});
        }
    }
    return QFileDialog::getExistingDirectory(parent, instruction, startDir, QFileDialog::ShowDirsOnly);
}

} // namespace tarnwick::chrome
