/*
 * Runs the page on which the user gathers Outlook data files, picked in a dialog, found by
 * searching folders or dropped on the list. A handler first asks Busy(), then StartTask() runs the
 * work on a thread that touches widgets only through Gui(); a false from it means the page is
 * going away. Two flags steer this: theApp.m_running is 1 while files are worked through and Stop
 * sets it to 0, while m_taskActive spans the whole task. Both kinds of task finish with
 * EndTaskTexts(), and OnNext() hands over to the page its factory makes.
 */
#include "ui/filepage/CVelkoraTarnwickDlg.h"

#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "engine/pst_search.h"
#include "res/res.h"
#include "ui/chrome/DialogUnits.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/HelpCommands.h"
#include "ui/chrome/MessageBox.h"
#include "ui/chrome/RecentFolders.h"
#include "ui/chrome/WindowChrome.h"
#include "ui/chrome/WindowPlacement.h"
#include "ui_CVelkoraTarnwickDlg.h"

#include <QCloseEvent>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QTimerEvent>
#include <QUrl>
#include <algorithm>

using tarnwick::chrome::FileDialog;
using tarnwick::chrome::MessageBox;

namespace {

const QString kHintAddFiles = QStringLiteral("Add files to continue the process.");
const QString kHintWait = QStringLiteral("Please wait while process is running.");
const QString kHintNext = QStringLiteral("Click next to continue the process.");

QString title() {
    return QString::fromUtf8(kAppTitle);
}

QString totalText(int rows) {
    return QStringLiteral("Total number of files: [%1]").arg(rows);
}

bool isOutlookDataFile(const QString& path) {
    return engine::IsOutlookDataFileName(QFileInfo(path).fileName().toStdString());
}

// The local paths a drag carries; empty when it carries none.
QStringList droppedPaths(const QMimeData* data) {
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    }
    return paths;
}

} // namespace

CVelkoraTarnwickDlg::CVelkoraTarnwickDlg(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::CVelkoraTarnwickDlg>()) {
    tarnwick::res::initResources();
    m_hIcon = QIcon(QStringLiteral(":/tarnwick/icon-32.png"));
    m_hIcon.addFile(QStringLiteral(":/tarnwick/icon-16.png"));
    m_hIcon.addFile(QStringLiteral(":/tarnwick/icon-48.png"));
    ui->setupUi(this);
    tarnwick::chrome::applyDialogUnits(this);
    // Done before the page is first shown: install() changes the window flags, and Qt hides a
    // visible widget when they change. InitDialog() then needs m_chrome.
    m_chrome = tarnwick::chrome::WindowChrome::install(this, true);

    // The page's "message map": every control to its handler, in one place.
    connect(ui->addFilesButton, &QPushButton::clicked, this, &CVelkoraTarnwickDlg::OnAddFiles);
    connect(ui->searchFilesButton, &QPushButton::clicked, this, &CVelkoraTarnwickDlg::OnSearchFiles);
    connect(ui->removeButton, &QPushButton::clicked, this, &CVelkoraTarnwickDlg::OnRemove);
    connect(ui->removeAllButton, &QPushButton::clicked, this, &CVelkoraTarnwickDlg::OnRemoveAll);
    connect(ui->nextButton, &QPushButton::clicked, this, &CVelkoraTarnwickDlg::OnNext);
    connect(ui->stopButton, &QPushButton::clicked, this, &CVelkoraTarnwickDlg::OnStop);
    connect(ui->closeButton, &QPushButton::clicked, this, &CVelkoraTarnwickDlg::OnClose);
    // Keys a desktop user expects: Delete in the list removes the selected rows, Ctrl+O adds files.
    connect(new QShortcut(QKeySequence::Delete, ui->fileList, nullptr, nullptr, Qt::WidgetShortcut),
            &QShortcut::activated, this, &CVelkoraTarnwickDlg::OnRemove);
    connect(new QShortcut(QKeySequence::Open, this, nullptr, nullptr, Qt::WindowShortcut),
            &QShortcut::activated, this, &CVelkoraTarnwickDlg::OnAddFiles);
    // Files and folders dragged from a file manager onto the list.
    ui->fileList->setAcceptDrops(true);
    // A scroll area gets its drag events through the viewport, so the filter sits there and not on
    // the list itself.
    ui->fileList->viewport()->installEventFilter(this);

    InitDialog();
}

CVelkoraTarnwickDlg::~CVelkoraTarnwickDlg() {
    // Only reached with a task alive when the page is torn down without its close handler: let
    // the task go (its waiting call is thrown away) and make it end at its next check.
    m_bridge.abandon();
    // m_running belongs to theApp and not to this page, so it is cleared only while this page's
    // own task is alive.
    if (m_taskActive)
        theApp.m_running = 0;
    // Must follow abandon(): the task may be waiting for a call on this thread, which stands still
    // in join(), and neither would go on. Without the join, destroying a joinable std::thread ends
    // the program.
    if (m_task.joinable())
        m_task.join();
    // Cleared only if it still points at this page's list, so a pointer set since to another list
    // is left alone.
    if (theApp.m_pFileList == ui->fileList)
        theApp.m_pFileList = nullptr;
}

bool CVelkoraTarnwickDlg::InitDialog() {
    m_chrome->setUpPage(
        {ui->bannerLabel, ui->minimizeButton, ui->closeCaptionButton, ui->helpButton}, [this] { OnClose(); },
        [this](int id) { OnHelpCommand(id); });

    QTableWidget* list = ui->fileList;
    list->horizontalHeader()->setSortIndicatorShown(false);
    list->horizontalHeader()->setSectionsClickable(false);
    list->horizontalHeader()->setStretchLastSection(false);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->setColumnWidth(0, 500);
    list->setIconSize(QSize(16, 16));
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);

    ui->helpButton->setToolTip(QString::fromUtf8(tarnwick::chrome::kHelpButtonTip));

    ui->stopButton->hide();
    ui->progressBar->setValue(0);
    ui->progressBar->hide();
    ui->hintLabel->setText(kHintAddFiles);

    theApp.m_pFileList = list;

    const auto created = theApp.m_logFile.CreateLog(theApp.LogPlacement());
    if (!created) {
        MessageBox::information(this, title(), QString::fromUtf8(runlog::kCannotCreateText));
        return false;
    }
    ui->statusLabel->setText(QString::fromUtf8(runlog::kCreatedPrefix) + QFile::decodeName(created->c_str()));
    setWindowTitle(title());
    return true;
}

// Without a factory, or with an empty one, OnNext() ends after its checks and the page stays.
void CVelkoraTarnwickDlg::SetNextPageFactory(NextPageFactory factory) {
    m_nextPage = std::move(factory);
}

QTableWidget* CVelkoraTarnwickDlg::FileList() const {
    return ui->fileList;
}

// Compares text, not files, and ignores case: /data/A.pst and /data/a.pst count as one entry. It
// reads the table, so a task has to call it through Gui().
bool CVelkoraTarnwickDlg::IsOnList(const QString& path) const {
    bool found = false;
    for (int row = 0; row < ui->fileList->rowCount(); ++row) {
        const QTableWidgetItem* item = ui->fileList->item(row, 0);
        if (item && item->text().compare(path, Qt::CaseInsensitive) == 0)
            found = true;
    }
    return found;
}

// Asked first by the handlers that start a task, change the list or leave the page. m_taskActive
// also covers the start of a task, when its file or folder dialog is open and m_running is not yet
// 1.
bool CVelkoraTarnwickDlg::Busy() const {
    // A task winding down after Stop has cleared the flag but still has its last page updates to
    // make, on this thread; nothing may start or leave until it has.
    return theApp.m_running == 1 || m_taskActive;
}

void CVelkoraTarnwickDlg::AppendLog(const QString& line) {
    theApp.m_logFile.AppendLine(line.toStdString());
}

// Adds without looking for duplicates; callers ask IsOnList() first. The row has to exist before
// setItem(), which then owns the item, and the signal comes last so that a slot finds the row
// filled.
void CVelkoraTarnwickDlg::AppendRow(const QString& path, bool withImage) {
    QTableWidget* list = ui->fileList;
    const int row = list->rowCount();
    list->insertRow(row);
    auto* item = new QTableWidgetItem(path);
    item->setToolTip(path);
    if (withImage)
        item->setIcon(QIcon(QStringLiteral(":/tarnwick/pst-file.png")));
    list->setItem(row, 0, item);
    emit rowAppended(path);
}

// Counts the whole list and not what this run added: 3 rows from before and 2 new ones give [5].
// It also runs after a Stop.
void CVelkoraTarnwickDlg::EndTaskTexts() {
    const int rows = ui->fileList->rowCount();
    if (rows > 0) {
        ui->statusLabel->setText(totalText(rows));
        AppendLog(totalText(rows));
        ui->hintLabel->setText(kHintNext);
    } else {
        ui->statusLabel->setText(QString());
        ui->hintLabel->setText(kHintAddFiles);
    }
}

// Callers check Busy() first; otherwise the join below could block the GUI thread on a task that
// is waiting for that same thread.
void CVelkoraTarnwickDlg::StartTask(std::function<void()> body) {
    if (m_task.joinable())
        m_task.join(); // the previous task made its last call already; it is only returning
    // Set before the thread starts, so Busy() is true from here until the task's last Gui() call.
    m_taskActive = true;
    m_task = std::thread([this, body = std::move(body)] {
        body();
        // Runs however the body returned. When the bridge has been abandoned this call is refused
        // and m_taskActive stays true, which tells the destructor to clear m_running.
        Gui([this] {
            m_taskActive = false;
            emit taskFinished();
        });
    });
}

void CVelkoraTarnwickDlg::OnAddFiles() {
    if (Busy()) {
        MessageBox::information(this, title(),
                                tr("Please stop the running process to add file(s) in the list."));
        return;
    }
    AppendLog(QStringLiteral("Total number of pst files:"));
    StartTask([this] { AddFilesTask(); });
}

void CVelkoraTarnwickDlg::OnDropPaths(const QStringList& paths) {
    QStringList files;
    QStringList folders;
    for (const QString& path : paths)
        (QFileInfo(path).isDir() ? folders : files) << QDir::cleanPath(path);
    if (files.isEmpty() && folders.isEmpty())
        return;
    // Checked here and not at the drop, because this call was queued and a task may have started
    // in between. A mixed drop gets the wording for files.
    if (Busy()) {
        MessageBox::information(this, title(),
                                files.isEmpty()
                                    ? tr("Please stop the running process to search pst files")
                                    : tr("Please stop the running process to add file(s) in the list."));
        return;
    }
    if (!files.isEmpty())
        AppendLog(QStringLiteral("Total number of pst files:"));
    StartTask([this, files, folders] {
        // The files first, as Add files would take them; then the folders, unless Stop came.
        if (!files.isEmpty() && !AddFilesTask(files))
            return;
        if (!folders.isEmpty())
            SearchTask(folders);
    });
}

void CVelkoraTarnwickDlg::SetDropHighlight(bool on) {
    // The style's rule for a list that files are dragged over draws it; the property switches it.
    QTableWidget* list = ui->fileList;
    // Drag moves arrive in a stream, so the restyling below is done only when the state changes. A
    // property never set reads as false.
    if (list->property("dropTarget").toBool() == on)
        return;
    list->setProperty("dropTarget", on);
    // Qt does not look at style rules again when a property changes; taking the style off and on
    // makes it do so.
    list->style()->unpolish(list);
    list->style()->polish(list);
    list->update();
}

bool CVelkoraTarnwickDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched != ui->fileList->viewport())
        return QDialog::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        if (droppedPaths(drag->mimeData()).isEmpty())
            return false;
        // Fixes the action to copy, so the drag's source is not told of a move. accept() keeps
        // this choice, where acceptProposedAction() would put the proposed one back.
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        SetDropHighlight(true);
        return true;
    }
    case QEvent::DragLeave:
        SetDropHighlight(false);
        return false;
    case QEvent::Drop: {
        // No leave event follows a drop, so the highlight has to be taken off here too.
        SetDropHighlight(false);
        auto* drop = static_cast<QDropEvent*>(event);
        const QStringList paths = droppedPaths(drop->mimeData());
        if (paths.isEmpty())
            return false;
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        // After the drop has returned to the file manager: a refusal's box must not hold its drag.
        QMetaObject::invokeMethod(
            this, [this, paths] { OnDropPaths(paths); }, Qt::QueuedConnection);
        return true;
    }
    default:
        return false;
    }
}

// Adds the given files, or those picked in a dialog when none are given. True means it ran to the
// end, also when the dialog was cancelled or files were skipped; false means Stop or a refused
// Gui() call, and a drop then leaves out its folders. The Gui() lambdas can use locals by
// reference because the task waits for each of them.
bool CVelkoraTarnwickDlg::AddFilesTask(const std::optional<QStringList>& given) {
    QStringList names;
    if (given) {
        names = *given;
    } else {
        if (!Gui([&] {
                names = FileDialog::getOpenFileNames(
                    this, tr("Open"),
                    {QStringLiteral("PST File(s) (*.pst)"),
                     QStringLiteral("Outlook data files (*.pst *.ost)")},
                    QStringLiteral("pst"),
                    tarnwick::chrome::recentFolder(tarnwick::chrome::RecentFolder::AddFiles));
                if (!names.isEmpty())
                    tarnwick::chrome::rememberFolder(tarnwick::chrome::RecentFolder::AddFiles,
                                                     QFileInfo(names.first()).absolutePath());
            }))
            return false;
    }
    bool stopped = false;

    if (!names.isEmpty()) {
        const int total = static_cast<int>(names.size());
        if (!Gui([&] {
                ui->hintLabel->setText(kHintWait);
                theApp.m_running = 1;
                ui->stopButton->show();
                ui->progressBar->show();
                ui->progressBar->setRange(0, total);
                ui->progressBar->setValue(0);
            }))
            return false;

        bool skipDuplicates = false; // "Do not show again", for this task only
        for (const QString& name : names) {
            if (theApp.m_running != 1) {
                stopped = true;
                break;
            }
            // Brought to one form, so that IsOnList() can compare text: /data/./mail/../a.pst
            // becomes /data/a.pst.
            const QString path = QDir::cleanPath(QFileInfo(name).absoluteFilePath());
            bool duplicate = false;
            if (!Gui([&] { duplicate = IsOnList(path); }))
                return false;
            if (duplicate) {
                // Once the box is ticked, the && ends at its first operand: no message and no
                // thread change, but the duplicate is still skipped.
                if (!skipDuplicates && !Gui([&] {
                        skipDuplicates = MessageBox::informationWithCheckBox(
                            this, title(), path + QStringLiteral("already exist in the list."),
                            tr("Do not show again"));
                    }))
                    return false;
                continue;
            }
            // Asked again, because Stop may have been handled on the GUI thread while this one
            // waited for the duplicate check.
            if (theApp.m_running != 1) {
                stopped = true;
                break;
            }
            if (!QFileInfo::exists(path)) {
                if (!Gui([&] { MessageBox::information(this, title(), tr("Selected file is not valid.")); }))
                    return false;
                continue;
            }
            if (!isOutlookDataFile(path)) {
                // Typed into the dialog, picked under another filter or dropped: only Outlook data
                // files can be converted, and the user is told rather than left guessing.
                if (!Gui([&] {
                        MessageBox::information(
                            this, title(),
                            path + tr(" is not an Outlook data file (.pst or .ost); it was not added."));
                    }))
                    return false;
                continue;
            }
            if (!Gui([&] {
                    const int before = ui->fileList->rowCount();
                    AppendRow(path, true);
                    AppendLog(path);
                    // QProgressBar ignores a value above its maximum, hence the min(): 5 rows
                    // before and a maximum of 3 give 3.
                    ui->progressBar->setValue(std::min(before, ui->progressBar->maximum()));
                    ui->statusLabel->setText(path);
                }))
                return false;
        }
        if (!Gui([&] { ui->progressBar->setValue(total); }))
            return false;
    }

    // Reached after a full run, a cancelled dialog and a Stop alike. The flag and the Stop button
    // change in one GUI call, so the user cannot press Stop between the two.
    const bool shown = Gui([this] {
        ui->stopButton->hide();
        ui->progressBar->hide();
        theApp.m_running = 0;
        EndTaskTexts();
    });
    return shown && !stopped;
}

void CVelkoraTarnwickDlg::OnSearchFiles() {
    if (Busy()) {
        MessageBox::information(this, title(), tr("Please stop the running process to search pst files"));
        return;
    }
    StartTask([this] { SearchTask(); });
}

// Given folders skip both the dialog and the remembered folder. The returns before the first page
// change need no clean-up; after it, the last Gui() call stops the timer and clears m_running.
void CVelkoraTarnwickDlg::SearchTask(const std::optional<QStringList>& given) {
    QStringList folders;
    if (given) {
        folders = *given;
    } else {
        QString chosen;
        if (!Gui([&] {
                const QString recent =
                    tarnwick::chrome::recentFolder(tarnwick::chrome::RecentFolder::SearchFiles);
                chosen = FileDialog::getExistingDirectory(this, tr("Select folder to search file(s)"),
                                                          recent.isEmpty() ? QDir::rootPath() : recent);
            }))
            return;
        const QString folder = chosen.trimmed();
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            return; // cancelled, or not a folder: silently, nothing changes
        if (!Gui([&] {
                tarnwick::chrome::rememberFolder(tarnwick::chrome::RecentFolder::SearchFiles, folder);
            }))
            return;
        folders << folder;
    }

    if (!Gui([this] {
            ui->hintLabel->setText(kHintWait);
            theApp.m_running = 1;
            ui->progressBar->show();
            ui->progressBar->setValue(0);
            ui->stopButton->show();
            // A QObject's timer has to be started and killed on the object's own thread, which is
            // why both happen inside Gui().
            m_timerId = startTimer(100);
        }))
        return;

    // A duplicate adds no row or log line but still shows in the status text. The Gui() result
    // goes back to the search, so it can learn that the page is going away.
    const auto found = [this](const std::filesystem::path& file) {
        const QString path = QFile::decodeName(file.c_str());
        return Gui([&] {
            const int before = ui->fileList->rowCount();
            if (!IsOnList(path)) {
                AppendRow(path, false);
                AppendLog(path);
            }
            if (before > 0)
                ui->fileList->scrollToItem(ui->fileList->item(before - 1, 0));
            ui->statusLabel->setText(path);
        });
    };
    const auto keepGoing = [] { return theApp.m_running == 1; };
    // Outlook's offline stores are read as well as its personal folders, so the search lists both.
    for (const QString& folder : folders) {
        // encodeName() turns the folder into the file system's own bytes, and decodeName() above
        // turns found paths back. A false result skips the folders still to come.
        if (!engine::SearchPstFiles(std::filesystem::path(QFile::encodeName(folder).toStdString()), found,
                                    keepGoing, engine::IsOutlookDataFileName))
            break;
    }

    Gui([this] {
        if (m_timerId) {
            killTimer(m_timerId);
            m_timerId = 0;
        }
        theApp.m_running = 0;
        ui->stopButton->hide();
        ui->progressBar->hide();
        EndTaskTexts();
    });
}

void CVelkoraTarnwickDlg::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timerId && m_timerId != 0)
        OnProgressTimer();
    QDialog::timerEvent(event);
}

void CVelkoraTarnwickDlg::OnProgressTimer() {
    // The search sets no range: the bar creeps to its bound and, on a range reaching 1000, starts
    // over from 0 on 0 to 1000. A bar never goes past its bound.
    QProgressBar* bar = ui->progressBar;
    // One step per 100 ms tick: on a range of 0 to 1000 a round takes about 100 seconds. If an
    // earlier Add files left the range at 0 to 5, min(6, 5) holds the bar at 5.
    const int p = bar->value();
    if (p == 1000) {
        bar->setRange(0, 1000);
        bar->setValue(0);
    } else if (p < 1000) {
        bar->setValue(std::min(p + 1, bar->maximum()));
    }
}

void CVelkoraTarnwickDlg::OnRemove() {
    QTableWidget* list = ui->fileList;
    if (Busy()) {
        MessageBox::information(this, title(),
                                tr("Please stop the running process to remove file(s) from the list."));
        return;
    }
    if (list->rowCount() == 0) {
        MessageBox::information(this, title(), tr("No file(s) is present in the list to remove."));
        return;
    }
    QList<int> rows;
    for (const QModelIndex& index : list->selectionModel()->selectedRows())
        rows << index.row();
    if (rows.isEmpty()) {
        MessageBox::information(this, title(), tr("No file(s) selected to remove."));
        return;
    }
    // From the bottom up, so the rows still to go keep their numbers.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    // With rows 1 and 3 selected, 3 goes first; taking 1 first would turn row 3 into row 2.
    for (int row : rows)
        list->removeRow(row);
    if (list->rowCount() > 0) {
        AppendLog(totalText(list->rowCount()));
        ui->statusLabel->setText(totalText(list->rowCount()));
    } else {
        ui->statusLabel->setText(kHintAddFiles);
    }
}

void CVelkoraTarnwickDlg::OnRemoveAll() {
    QTableWidget* list = ui->fileList;
    if (Busy()) {
        MessageBox::information(this, title(),
                                tr("Please stop the running process to remove file(s) from the list."));
        return;
    }
    if (list->rowCount() == 0) {
        MessageBox::information(this, title(), tr("No file is present in the list to remove"));
        return;
    }
    list->setRowCount(0); // a list in memory cannot refuse, so no rows remain to be counted
    ui->statusLabel->setText(kHintAddFiles);
    AppendLog(kHintAddFiles);
}

void CVelkoraTarnwickDlg::OnNext() {
    if (Busy()) {
        MessageBox::information(this, title(),
                                tr("Please stop the running process to continue the next process."));
        return;
    }
    if (ui->fileList->rowCount() == 0) {
        MessageBox::information(this, title(), tr("Please add file(s) to continue the application."));
        return;
    }
    if (!m_nextPage)
        return;
    QWidget* next = m_nextPage(*this);
    if (!next)
        return;
    // The options page takes this page's place on the screen.
    tarnwick::chrome::replaceWindow(this, next);
}

// Only lowers the flag; the task sees it at its next check, tidies the page and ends by itself.
// Busy() stays true until then.
void CVelkoraTarnwickDlg::OnStop() {
    if (theApp.m_running != 1)
        return;
    if (MessageBox::informationQuestion(this, CVelkoraTarnwickApp::AppName(),
                                        tr("Are you sure to stop the conversion of files?")) ==
        MessageBox::Yes)
        theApp.m_running = 0;
}

// Shared by the Close button, the caption's close button and closeEvent(). EndProgram() is reached
// only after a Yes with no task running.
void CVelkoraTarnwickDlg::OnClose() {
    if (Busy()) {
        MessageBox::information(this, title(),
                                tr("Please stop the running process to close the application."));
        return;
    }
    if (MessageBox::question(this, title(), tr("Do you want to close the application?")) != MessageBox::Yes)
        return;
    theApp.EndProgram();
}

void CVelkoraTarnwickDlg::OnHelpCommand(int commandId) {
    tarnwick::chrome::DispatchHelpCommand(commandId, this);
}

// Ignoring the event first keeps the window open when OnClose() refuses or the user says no.
// QDialog's own handler is not called, so it cannot reject the dialog.
void CVelkoraTarnwickDlg::closeEvent(QCloseEvent* event) {
    // A close request from the window system takes the same road as the Close button.
    event->ignore();
    OnClose();
}

void CVelkoraTarnwickDlg::paintEvent(QPaintEvent* event) {
    if (isMinimized()) {
        QPainter painter(this);
        const QSize icon(32, 32);
        // The + 1 rounds an odd gap up: a width of 161 gives (161 - 32 + 1) / 2 = 65, where plain
        // integer division gives 64.
        painter.drawPixmap((width() - icon.width() + 1) / 2, (height() - icon.height() + 1) / 2,
                           m_hIcon.pixmap(icon));
        return;
    }
    QDialog::paintEvent(event);
}
