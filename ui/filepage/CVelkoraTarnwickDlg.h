#pragma once
// The file list page: the program's main window, where the user builds the list of PST files.
// Add files and Search files run as tasks on threads of their own; a task changes the page only
// through blocking calls onto the GUI thread (chrome::TaskBridge), and the GUI thread never waits
// for a task.

#include "ui/chrome/TaskBridge.h"

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace Ui {
class CVelkoraTarnwickDlg;
}
namespace tarnwick::chrome {
class WindowChrome;
}
class QTableWidget;

class CVelkoraTarnwickDlg : public QDialog {
    Q_OBJECT

public:
    // Makes the page that Next>> shows (the options page): created anew on every press with this
    // page as its owner; it shows this page again and destroys itself when the user goes back.
    using NextPageFactory = std::function<QWidget*(CVelkoraTarnwickDlg& page)>;

    explicit CVelkoraTarnwickDlg(QWidget* parent = nullptr);
    ~CVelkoraTarnwickDlg() override;

    void SetNextPageFactory(NextPageFactory factory);

    // True when a row's column 0 equals path without regard to letter case; reads every row.
    bool IsOnList(const QString& path) const;
    QTableWidget* FileList() const;
    // A task thread is still alive (running, or winding down after Stop). GUI thread only.
    bool TaskActive() const { return m_taskActive; }

    // The handlers of the page's controls, public so the chrome and tests can reach them.
    void OnAddFiles();
    void OnSearchFiles();
    void OnRemove();
    void OnRemoveAll();
    void OnNext();
    void OnStop();
    void OnClose();
    void OnHelpCommand(int commandId);
    // One tick of timer 1000 while a search runs: the bar creeps towards its bound.
    void OnProgressTimer();
    // Paths dropped on the file list: files are added as Add files adds the picked ones, folders
    // are searched as Search files searches the chosen one, on a task thread; while a task runs the
    // drop is refused as those buttons refuse.
    void OnDropPaths(const QStringList& paths);

    static constexpr int kProgressTimerId = 1000;

signals:
    // A task has ended and the page is idle again.
    void taskFinished();
    // A row was appended by a task (emitted on the GUI thread while the task waits).
    void rowAppended(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool InitDialog();
    bool Busy() const;
    // Shows whether the list takes what is being dragged over it.
    void SetDropHighlight(bool on);
    void StartTask(std::function<void()> body);
    // The task bodies. Without given names or folders they ask the user through the dialogs.
    // AddFiles returns false when the user stopped it (or the page went away).
    bool AddFilesTask(const std::optional<QStringList>& given = std::nullopt);
    void SearchTask(const std::optional<QStringList>& given = std::nullopt);
    void EndTaskTexts();
    void AppendRow(const QString& path, bool withImage);
    bool Gui(std::function<void()> fn) { return m_bridge.call(std::move(fn)); }
    void AppendLog(const QString& line);

    std::unique_ptr<Ui::CVelkoraTarnwickDlg> ui;
    tarnwick::chrome::WindowChrome* m_chrome = nullptr;
    tarnwick::chrome::TaskBridge m_bridge;
    std::thread m_task;
    bool m_taskActive = false;
    int m_timerId = 0;
    QIcon m_hIcon;
    NextPageFactory m_nextPage;
};
