/*
 * Hands a URL to the desktop's handler, or in test mode records it and returns a preset result.
 * openOrSay adds a message box on failure, whose wording depends on the kind of URL; callers with
 * work to do between the two steps use open and sayCannotOpen themselves.
 */
#include "ui/chrome/Shell.h"

#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "ui/chrome/MessageBox.h"

#include <QDesktopServices>
#include <mutex>
#include <utility>

namespace tarnwick::chrome {
namespace {

struct SeamState {
    std::mutex mutex;
    bool testMode = false;
    bool succeeds = true;
    QList<QUrl> opened;
};

SeamState& seam() {
    static SeamState state;
    return state;
}

QString failureText(const QUrl& target) {
    // For a mailto URL path() is the bare address, without a subject or other fields after the
    // question mark.
    if (target.scheme() == QLatin1String("mailto"))
        return QStringLiteral("No mail program could be started to write to %1.").arg(target.path());
    if (target.isLocalFile())
        return QStringLiteral("No program could be started to open %1.").arg(target.toLocalFile());
    return QStringLiteral("No web browser could be started to open %1.").arg(target.toString());
}

} // namespace

bool Shell::open(const QUrl& target) {
    {
        std::lock_guard lock(seam().mutex);
        if (seam().testMode) {
            seam().opened << target;
            return seam().succeeds;
        }
    }
    // Reached with the mutex free, so a slow launch does not block the other methods.
    return QDesktopServices::openUrl(target);
}

void Shell::openOrSay(QWidget* parent, const QUrl& target) {
    if (!open(target))
        sayCannotOpen(parent, target);
}

void Shell::sayCannotOpen(QWidget* parent, const QUrl& target) {
    MessageBox::information(parent, QString::fromUtf8(kAppTitle), failureText(target));
}

void Shell::setTestMode(bool on) {
    std::lock_guard lock(seam().mutex);
    seam().testMode = on;
    // Each switch starts afresh, so a failure set with setLaunchSucceeds must come after this
    // call.
    seam().succeeds = true;
    seam().opened.clear();
}

void Shell::setLaunchSucceeds(bool succeeds) {
    std::lock_guard lock(seam().mutex);
    seam().succeeds = succeeds;
}

QList<QUrl> Shell::takeOpened() {
    std::lock_guard lock(seam().mutex);
    return std::exchange(seam().opened, {});
}

} // namespace tarnwick::chrome
