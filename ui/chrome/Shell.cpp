#include "ui/chrome/Shell.h"

#include <QDesktopServices>
#include <mutex>
#include <utility>

namespace tarnwick::chrome {
namespace {

struct SeamState {
    std::mutex mutex;
    bool testMode = false;
    QList<QUrl> opened;
};

SeamState& seam() {
    static SeamState state;
    return state;
}

} // namespace

void Shell::open(const QUrl& target) {
    {
        std::lock_guard lock(seam().mutex);
        if (seam().testMode) {
            seam().opened << target;
            return;
        }
    }
    QDesktopServices::openUrl(target);
}

void Shell::setTestMode(bool on) {
    std::lock_guard lock(seam().mutex);
    seam().testMode = on;
    seam().opened.clear();
}

QList<QUrl> Shell::takeOpened() {
    std::lock_guard lock(seam().mutex);
    return std::exchange(seam().opened, {});
}

} // namespace tarnwick::chrome
