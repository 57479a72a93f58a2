/*
 * Runs a task's function on the thread of m_receiver while the task waits. call() posts an event
 * that carries the function and a shared Waiter; the receiver runs it, and the event's destructor
 * wakes the task, so an event deleted unrun wakes it too. The mutex keeps posting and abandoning
 * apart.
 */
#include "ui/chrome/TaskBridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <atomic>
#include <semaphore>

namespace tarnwick::chrome {
namespace {

struct Waiter {
    std::binary_semaphore done{0};
    std::atomic<bool> ran{false};
};

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class CallEvent : public QEvent {
public:
    CallEvent(std::function<void()> fn, std::shared_ptr<Waiter> waiter)
        : QEvent(kCallEvent), m_fn(std::move(fn)), m_waiter(std::move(waiter)) {}
    // Whether run or thrown away unrun (window gone), the task is let go here.
    ~CallEvent() override { m_waiter->done.release(); }
    void run() {
        m_fn();
        // Set before the destructor's release, so the woken task reads the final value.
        m_waiter->ran = true;
    }

private:
    std::function<void()> m_fn;
    std::shared_ptr<Waiter> m_waiter;
};

} // namespace

class TaskBridge::Receiver : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == kCallEvent) {
            static_cast<CallEvent*>(e)->run();
            return true;
        }
        return QObject::event(e);
    }
};

TaskBridge::TaskBridge() : m_receiver(std::make_unique<Receiver>()) {}

TaskBridge::~TaskBridge() {
    abandon();
}

bool TaskBridge::call(std::function<void()> fn) {
    if (QThread::currentThread() == m_receiver->thread()) {
        if (abandoned())
            return false;
        fn();
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    {
        // Held across the post: a call is queued before abandon() sets the flag, so that the
        // removal there can still catch it, or it is not queued at all.
        std::lock_guard lock(m_mutex);
        if (m_abandoned)
            return false;
        QCoreApplication::postEvent(m_receiver.get(), new CallEvent(std::move(fn), waiter));
    }
    waiter->done.acquire();
    return waiter->ran;
}

void TaskBridge::abandon() {
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
    }
    // Deleting the queued calls releases their waiting tasks without running them.
    QCoreApplication::removePostedEvents(m_receiver.get(), kCallEvent);
}

bool TaskBridge::abandoned() const {
    std::lock_guard lock(m_mutex);
    return m_abandoned;
}

} // namespace tarnwick::chrome
