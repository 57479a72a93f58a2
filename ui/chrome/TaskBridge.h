#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnwick::chrome {

// A task thread's way to change a window: the call runs on the GUI thread and the task waits for
// it (a blocking queued call). The GUI thread never waits for a task. Once the window abandons the
// bridge (it is being destroyed), waiting tasks are released and every later call is refused, so a
// task can never wait on a window that is gone.
class TaskBridge {
public:
    TaskBridge(); // on the GUI thread
    ~TaskBridge();
    TaskBridge(const TaskBridge&) = delete;
    TaskBridge& operator=(const TaskBridge&) = delete;

    // From a task thread: runs fn on the GUI thread and returns once it has run. False when the
    // bridge was abandoned and fn did not run. Called on the GUI thread itself, fn runs at once.
    bool call(std::function<void()> fn);
    // GUI thread only.
    void abandon();
    bool abandoned() const;

private:
    class Receiver;
    mutable std::mutex m_mutex;
    bool m_abandoned = false;
    std::unique_ptr<QObject> m_receiver;
};

} // namespace tarnwick::chrome
