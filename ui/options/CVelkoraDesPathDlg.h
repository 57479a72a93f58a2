#pragma once
// The options page: the wizard's second page, where the user names the output folder, sets the
// date filter and runs the conversion. The conversion runs on a thread of its own and reaches the
// page only through engine::ConvertPage; each of those calls is carried out on the GUI thread while
// the worker waits, so no widget is ever touched off that thread.
// moc cannot parse the standard library's concepts that these pull in, and needs nothing of them.
#ifndef Q_MOC_RUN
#include "engine/convert_page.h"
#include "engine/convert_run.h"
#include "engine/run_options.h"
#include "filter/local_date_time.h"
#endif

#include <QDialog>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

class CVelkoraTarnwickApp;
class QCloseEvent;

namespace tarnwick::chrome {
class TaskBridge;
}
namespace run {
class Run;
}

namespace Ui {
class CVelkoraDesPathDlg;
}

class CVelkoraDesPathDlg : public QDialog, public engine::ConvertPage {
    Q_OBJECT

public:
    // The progress timer's id and interval as the run knows them.
    static constexpr int kProgressTimerId = 1000;
    static constexpr int kProgressTimerMs = 100;

    // `filePage` is the file list page: this page's owner, shown again by <<Back. Create the page
    // with new, show it and hide the file page; <<Back deletes it.
    CVelkoraDesPathDlg(CVelkoraTarnwickApp& app, QWidget* filePage);
    // The same over the one application object, theApp.
    explicit CVelkoraDesPathDlg(QWidget* filePage);
    ~CVelkoraDesPathDlg() override;

    CVelkoraDesPathDlg(const CVelkoraDesPathDlg&) = delete;
    CVelkoraDesPathDlg& operator=(const CVelkoraDesPathDlg&) = delete;

    // The output folder of the current run, always ending in a separator; empty until Convert
    // Files>> accepts a folder, and emptied when it refuses one.
    [[nodiscard]] const std::string& DesPath() const { return m_strDesPath; }
    // The status line's whole text (the label itself may show it shortened).
    [[nodiscard]] const QString& StatusText() const { return m_statusText; }
    // Whether the progress timer runs.
    [[nodiscard]] bool ProgressTimerActive() const { return m_progressTimer.isActive(); }
    // False from a start until the run's thread has ended, a little after its run-end update.
    [[nodiscard]] bool WorkerEnded() const { return m_bWorkerEnded; }
    // How many runs this page has started.
    [[nodiscard]] int RunsStarted() const { return m_nRunsStarted; }
    // Where each run gets its mail-store session; the PST reader's unless a test puts another.
    // A session put here is used as it is: "Recover deleted items" asks the PST reader's.
    void SetSessionFactory(engine::SessionFactory factory) {
        m_createSession = std::move(factory);
        m_bProductSession = false;
    }
    // The figures of the last run as its completion message gives them; empty before one.
    [[nodiscard]] static QString SummaryText(const engine::RunSummary& summary, bool skipDuplicates);

    // engine::ConvertPage. Callable from any thread; off the GUI thread each call is posted to it
    // and the caller waits until it has been carried out, or until the page is gone.
    void SetStatusText(const std::string& text) override;
    void SetProgressPos(int64_t pos) override;
    void SetProgressRange(int64_t lower, int64_t upper) override;
    void StartProgressTimer() override;
    void StopProgressTimer() override;
    void RunStartUpdate() override;
    void RunEndUpdate() override;
    void ShowMessage(const std::string& text) override;

    // The handlers of the page's controls, public so the chrome and the tests can reach them.
    void OnSelectDateRange();
    void OnManualMode();
    void OnPredefinedMode();
    void OnAdd();
    void OnRemove();
    void OnBrowse();
    void OnBack();
    void OnClose();
    void OnConvert();
    void OnStop();
    // A tick of the progress timer (id 1000).
    void OnProgressTimer();

    // The bar's position and range as the run and the timer left them.
    [[nodiscard]] int64_t ProgressPos() const { return m_nProgressPos; }
    [[nodiscard]] std::pair<int64_t, int64_t> ProgressRange() const {
        return {m_nProgressLower, m_nProgressUpper};
    }

signals:
    // The status line changed (GUI thread; a worker that set it waits until the slots have run).
    void statusChanged(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    // The page's "message map": every control's signal is connected here and nowhere else.
    void ConnectControls();
    void OnInitDialog();

    // The GUI-thread halves of the page interface.
    void DoSetStatusText(const QString& text);
    void DoSetProgressPos(int64_t pos);
    void DoSetProgressRange(int64_t lower, int64_t upper);
    void DoRunStartUpdate();
    void DoRunEndUpdate();

    void EnableDateControls(bool enable);
    void StartWorker();
    void ShowProgress();
    void ShowStatus();
    [[nodiscard]] filter::LocalDateTime PickerValue(bool end) const;
    [[nodiscard]] bool IsRunning() const;
    // A page message: the page as owner, the application title as caption, the information icon.
    void PageMessage(const QString& text);
    // The run's completion message with the run's figures, and buttons that open the output
    // folder and the run log.
    void CompletionMessage(const QString& text, const engine::RunSummary& summary);
    // The output choices: loaded from the settings at creation, saved when the user changes one.
    void LoadOutputChoices();
    void SaveOutputChoices() const;
    void EnableOutputChoices(bool enable);
    // The output form chosen in the list; the account form puts the account in the path edit.
    [[nodiscard]] bool IsAccountForm() const;
    void OnOutputForm(int index);
    // Opens the account dialog; false when the user cancels it.
    bool ChooseAccount();
    void ShowOutputForm();
    // Opens the run into the chosen account: asks for its password when none is in memory and
    // logs in; false, having said why, when the run cannot start.
    bool OpenAccountOutput();
    // The options of a run into `path` as the page's controls and the file list give them.
    [[nodiscard]] engine::RunOptions RunOptionsFor(const QString& path) const;
    // Runs `fn` on the GUI thread for the worker, and waits for it.
    void OnGuiThread(std::function<void()> fn);

    CVelkoraTarnwickApp& m_app;
    QWidget* m_pFilePage;
    std::unique_ptr<Ui::CVelkoraDesPathDlg> m_ui;
    QTimer m_progressTimer;

    std::string m_strDesPath;
    QString m_statusText;
    // The time of day both date pickers keep: the moment the page was created.
    filter::LocalDateTime m_created;
    // The row the user last selected in the range list; -1 when none since the list last changed.
    int m_nSelectionMark = -1;
    // Bar position and range as the run set them. Kept here because a Qt bar neither clamps a
    // position to its range nor shows an empty range as empty (it turns into a busy indicator).
    int64_t m_nProgressPos = 0;
    int64_t m_nProgressLower = 0;
    int64_t m_nProgressUpper = 100;

    // Declared last: the worker must be joined, and the bridge abandoned, before anything above
    // goes away.
    engine::SessionFactory m_createSession;
    bool m_bProductSession = true;
    // The run, its output made before it starts. It outlives its thread's run: it is replaced
    // only once that thread has ended. The thread lets go of the output (which makes the
    // duplicate index durable) before its completion message.
    std::unique_ptr<run::Run> m_run;
    // Whether the run goes into an IMAP account, and what ended its upload early.
    bool m_bAccountRun = false;
    QString m_accountEnd;
    // The form shown before the account dialog opened, and the folder the edit held before the
    // account took its place.
    int m_nFormIndex = 0;
    QString m_strFolderText;
    bool m_bRunSkipsDuplicates = false;
    std::unique_ptr<tarnwick::chrome::TaskBridge> m_bridge;
    std::atomic<bool> m_bWorkerEnded{true};
    int m_nRunsStarted = 0;
    // Set by the run-end update: the run's next message is its completion message.
    bool m_bRunEnded = false;
    // The completion message, held until the run's figures are final (its thread's last step).
    std::optional<QString> m_completionText;
    std::thread m_worker;
};
