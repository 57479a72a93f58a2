#pragma once
// Work that may take long (a login to a server that does not answer) done off the GUI thread: the
// window keeps painting and a screen reader keeps reading it, while input waits, so nothing can
// start a second piece of work or act on a page that is half-way through the first.
#include <QEventLoop>
#include <QGuiApplication>
#include <QMetaObject>
#include <thread>
#include <utility>

namespace tarnwick::chrome {

// Runs `work` on a thread of its own and returns once it has ended; it hands its result back
// through what it captures.
template <class Work>
void WithoutFreezing(Work work) {
    QEventLoop loop;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    std::thread worker([&] {
        work();
        // Queued: the loop may not have started yet; the call waits for it.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    QGuiApplication::restoreOverrideCursor();
}

} // namespace tarnwick::chrome
