// The file list page on the offscreen platform. Message boxes and file dialogs are answered in
// advance through the chrome seams; tasks run on their real threads and are awaited with QTRY_*.
// moc cannot parse the newest standard headers the application object pulls in.
#ifndef Q_MOC_RUN
#include "ui/appcore/CVelkoraTarnwickApp.h"
#endif
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/MessageBox.h"
#include "ui/chrome/Shell.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"

#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <memory>

using tarnwick::chrome::FileDialog;
using tarnwick::chrome::MessageBox;
using Icon = MessageBox::Icon;

namespace {

// The caption expected on the page's message boxes. The question that Stop asks is the exception:
// the cases below compare its caption with CVelkoraTarnwickApp::AppName() instead.
const QString kTitle = QStringLiteral("Velkora Tarnwick v1.0");

// Encodes the text as UTF-16 with the low byte first and ends it with CR LF, byte by byte, so the
// expected log does not rest on a text codec or on the machine's byte order. "a" becomes 61 00 0d
// 00 0a 00, and an empty text still gives the four bytes of the line end.
QByteArray utf16Line(const QString& text) {
    QByteArray bytes;
    for (QChar c : text + QStringLiteral("\r\n")) {
        bytes.append(static_cast<char>(c.unicode() & 0xff));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

// The whole log file as it must be: byte-order mark, 149 asterisks, an empty line, then the lines.
QByteArray expectedLog(const QStringList& lines) {
    // The length is passed so that the array holds exactly the two bytes of the mark. Without
    // lines the result is 2 + 2 * (149 + 2) + 2 * 2 = 308 bytes, the size the first case checks on
    // disk.
    QByteArray bytes("\xff\xfe", 2);
    bytes += utf16Line(QString(149, QLatin1Char('*')));
    bytes += utf16Line(QString());
    for (const QString& line : lines)
        bytes += utf16Line(line);
    return bytes;
}

// Makes the missing parent folders first, since opening a file for writing does not create them.
// The file stays empty, which is enough here because the cases look at names and existence. A
// failed QVERIFY returns from this helper, not from the case that called it.
void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
}

} // namespace

// Each case gets a fresh page, log folder and settings from init, but shares the global theApp
// with the others, so init and cleanup put back its running flag, log and quit handler. A case
// queues the answers for boxes and dialogs first, calls a handler or sends an event, waits until
// TaskActive is false and then compares rows, status, hint, boxes shown and the log. Answers must
// be queued before the call, because a box takes its answer at the moment it opens.
class TestFilePage : public QObject {
    Q_OBJECT

private:
    // Holds the log and the files of one case. It is declared before m_page, so the page is
    // destroyed first, while the folder with its log still exists. init replaces it, which deletes
    // the previous case's folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<CVelkoraTarnwickDlg> m_page;
    // Counts calls of the quit handler set in init, so a confirmed close can be checked without
    // ending the test program.
    int m_quits = 0;

    // The name follows from the fixed clock set in init: of {2025, 3, 2, 4, 5, 6} the third value
    // comes first, then the second, then the first, and nothing is padded with zeros, which gives
    // 2-3-2025-4-5-6.
    QString logPath() const { return m_dir->filePath(QStringLiteral("log_2-3-2025-4-5-6.txt")); }
    QTableWidget* list() const { return m_page->FileList(); }
    QString status() const { return m_page->findChild<QLabel*>(QStringLiteral("statusLabel"))->text(); }
    QString hint() const { return m_page->findChild<QLabel*>(QStringLiteral("hintLabel"))->text(); }
    QPushButton* button(const char* name) const {
        return m_page->findChild<QPushButton*>(QLatin1String(name));
    }
    QProgressBar* bar() const { return m_page->findChild<QProgressBar*>(QStringLiteral("progressBar")); }
    QString file(const QString& rel) const { return m_dir->filePath(QStringLiteral("files/") + rel); }
    // Reads the first column from top to bottom, so comparisons made with it check the order as
    // well as the content. Each row must have an item in that column, as the pointer is used
    // without a test.
    QStringList rows() const {
        QStringList out;
        for (int r = 0; r < list()->rowCount(); ++r)
            out << list()->item(r, 0)->text();
        return out;
    }
    // Closes the log before reading, so that everything written has reached the file. Later lines
    // of the case would not be in it, hence this comes after the steps whose log is checked. If
    // the file cannot be opened the result is empty, which no expectedLog can equal, as that has
    // at least 308 bytes.
    QByteArray closedLog() {
        theApp.m_logFile.CloseLog();
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return f.readAll();
    }
    // Queues the picked names, presses Add files and waits for the task to end. QTRY_VERIFY keeps
    // the event loop going while it waits, and the task needs that for its calls onto the GUI
    // thread; a plain sleep would block both. An empty list stands for a cancelled dialog.
    void addFiles(const QStringList& names) {
        FileDialog::setNextFileNames(names);
        m_page->OnAddFiles();
        QTRY_VERIFY(!m_page->TaskActive());
    }
    // The same pattern as addFiles for a folder search: the answer is queued before the handler
    // opens the dialog. An empty string stands for a cancelled dialog.
    void search(const QString& folder) {
        FileDialog::setNextDirectory(folder);
        m_page->OnSearchFiles();
        QTRY_VERIFY(!m_page->TaskActive());
    }
    // Takes the boxes shown since the last call, so each call accounts for one step of a case. The
    // sizes are compared first because a mismatch returns at once, which keeps the loop from
    // reading past the end of the expected list. An expected checkBoxLabel of {} means that the
    // box must have no check box.
    void expectShown(const QList<MessageBox::Shown>& expected) {
        const QList<MessageBox::Shown> shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), expected.size());
        for (qsizetype i = 0; i < shown.size(); ++i) {
            QCOMPARE(shown[i].text, expected[i].text);
            QCOMPARE(shown[i].caption, expected[i].caption);
            QCOMPARE(shown[i].icon, expected[i].icon);
            QCOMPARE(shown[i].checkBoxLabel, expected[i].checkBoxLabel);
        }
    }

    // A member rather than a local of initTestCase, since the folder must exist for as long as the
    // cases read and write settings in it.
    QTemporaryDir m_settingsDir;

private slots:
    void initTestCase() {
        // The remembered folders go to a settings file of this process's own: the test mode's
        // folder is shared with the other GUI tests, which ctest runs at the same time.
        QStandardPaths::setTestModeEnabled(true);
        // The path applies to QSettings objects made after this call, so it has to come before the
        // first page. Native format and user scope are what the two-argument QSettings constructor
        // uses, both here and in init.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    }

    // The order matters: settings, dialog seams, log placement, quit handler and running flag are
    // set before the page is made, because making and showing it already creates the log and must
    // find the test's folder and clock in place.
    void init() {
        // A folder remembered by an earlier case would change where the next file dialog starts,
        // so each case begins with no settings at all.
        QSettings(QString::fromUtf8(kSettingsName), QString::fromUtf8(kSettingsName)).clear();
        MessageBox::setTestMode(true);
        FileDialog::setTestMode(true);
        tarnwick::chrome::Shell::setTestMode(true);
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        theApp.SetLogPlacement({std::filesystem::path(m_dir->path().toStdString()), {}, [] {
                                    return runlog::LocalTime{2025, 3, 2, 4, 5, 6};
                                }});
        m_quits = 0;
        theApp.SetQuitHandler([this] { ++m_quits; });
        theApp.m_running = 0;
        m_page = std::make_unique<CVelkoraTarnwickDlg>();
        m_page->show();
    }

    // The page goes first, since a task of its own may still use the application object. An answer
    // left in the queue means that an expected box did not open; it would also answer the first
    // box of the next case, so it counts as a failure here.
    void cleanup() {
        m_page.reset();
        QCOMPARE(MessageBox::pendingAnswers(), 0);
        theApp.m_running = 0;
        theApp.m_logFile.CloseLog();
    }

    void initialisationSetsTextsAndCreatesTheLog() {
        QCOMPARE(m_page->windowTitle(), kTitle);
        QCOMPARE(status(), QStringLiteral("Log Created in path: ") + logPath());
        QCOMPARE(hint(), QStringLiteral("Add files to continue the process."));
        // isVisible is false for a child of a hidden window whatever the child's own state, so
        // these two checks have a meaning only because init has shown the page.
        QVERIFY(!button("stopButton")->isVisible());
        QVERIFY(!bar()->isVisible());
        QCOMPARE(theApp.m_pFileList, list());
        QCOMPARE(list()->horizontalHeaderItem(0)->text(), QStringLiteral("File Name"));
        QCOMPARE(list()->columnWidth(0), 500);
        QCOMPARE(list()->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(list()->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(list()->showGrid());
        const QList<QPair<const char*, const char*>> tips = {
            {"addFilesButton", "Add file(s) to convert"},
            {"removeButton", "Remove selected file(s) from the list"},
            {"removeAllButton", "Remove all files from the list"},
            {"searchFilesButton", "Search file(s) in selected folder"},
            {"closeButton", "Close the application"},
            {"nextButton", "Click next button to continue the application"},
            {"stopButton", "Stop adding the file(s) in the list..."},
            {"helpButton", "Help for Velkora Tarnwick"}};
        for (const auto& [name, tip] : tips)
            QCOMPARE(button(name)->toolTip(), QString::fromUtf8(tip));
        // A start followed at once by a confirmed close: the header alone, 308 bytes.
        MessageBox::setNextAnswer(MessageBox::Yes);
        // Confirming the question has two effects that are checked separately: the quit handler
        // runs once and the log is closed. The bytes can then be read from disk without going
        // through closedLog.
        m_page->OnClose();
        QCOMPARE(m_quits, 1);
        QVERIFY(!theApp.m_logFile.IsOpen());
        QFile f(logPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QCOMPARE(bytes.size(), 308);
        QCOMPARE(bytes, expectedLog({}));
    }

    // The flag is set by hand, with no task behind it, so the refusals are shown to depend on
    // m_running and not on a live thread. Each handler must answer with its own text and do
    // nothing else.
    void everyHandlerRefusesWhileATaskRuns() {
        // An idle Add files with a cancelled dialog first: it gives the one dialog counted below
        // and the one line found in the log. Had a refused handler opened a dialog or written a
        // line, the count or the log would differ.
        addFiles({});
        MessageBox::takeShown();
        theApp.m_running = 1;
        const QList<QPair<std::function<void()>, QString>> cases = {
            {[this] { m_page->OnAddFiles(); }, "Please stop the running process to add file(s) in the list."},
            {[this] { m_page->OnSearchFiles(); }, "Please stop the running process to search pst files"},
            {[this] { m_page->OnRemove(); },
             "Please stop the running process to remove file(s) from the list."},
            {[this] { m_page->OnRemoveAll(); },
             "Please stop the running process to remove file(s) from the list."},
            {[this] { m_page->OnNext(); }, "Please stop the running process to continue the next process."},
            {[this] { m_page->OnClose(); }, "Please stop the running process to close the application."},
        };
        for (const auto& [handler, text] : cases) {
            handler();
            expectShown({{Icon::Information, kTitle, text, {}}});
        }
        QCOMPARE(FileDialog::takeAskedCount(), 1); // only the first, idle Add files asked
        QCOMPARE(m_quits, 0);
        theApp.m_running = 0;
        // Nothing but the idle Add files reached the log.
        QCOMPARE(closedLog(), expectedLog({"Total number of pst files:"}));
    }

    // Rows 0, 2 and 4 of a to e are removed together. Taking them out one by one with unchanged
    // indexes would go wrong, since after row 0 has gone the old row 2 is row 1; the expected
    // rest, b and d, shows that the right rows went.
    void removeDeletesScatteredSelectionsAndKeepsOrder() {
        QStringList names;
        for (const char* n : {"a.pst", "b.pst", "c.pst", "d.pst", "e.pst"}) {
            touch(file(QString::fromLatin1(n)));
            names << file(QString::fromLatin1(n));
        }
        addFiles(names);
        QCOMPARE(rows(), names);
        const QString hintBefore = hint();
        // The Select flag adds to the selection already there, so the three rows end up selected
        // together. Rows extends each index to its whole row.
        for (int r : {0, 2, 4})
            list()->selectionModel()->select(list()->model()->index(r, 0),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
        m_page->OnRemove();
        QCOMPARE(rows(), QStringList({names[1], names[3]}));
        QCOMPARE(status(), QStringLiteral("Total number of files: [2]"));
        QCOMPARE(hint(), hintBefore);

        m_page->OnRemove(); // nothing selected any more
        expectShown({{Icon::Information, kTitle, "No file(s) selected to remove.", {}}});

        list()->selectAll();
        m_page->OnRemove(); // the last rows: the status line asks for files, the hint line stays
        QCOMPARE(list()->rowCount(), 0);
        QCOMPARE(status(), QStringLiteral("Add files to continue the process."));
        QCOMPARE(hint(), hintBefore);

        // On an empty list the two handlers differ in wording, and neither the missing selection
        // nor the running flag comes into it.
        m_page->OnRemove();
        m_page->OnRemoveAll();
        expectShown({{Icon::Information, kTitle, "No file(s) is present in the list to remove.", {}},
                     {Icon::Information, kTitle, "No file is present in the list to remove", {}}});

        // Five names are logged as they are added, then the count of five, then the count of two
        // after the first removal. Removing the last rows changes the status line but writes no
        // log line, unlike Remove all in the next case.
        QStringList log = {"Total number of pst files:"};
        log << names << "Total number of files: [5]"
            << "Total number of files: [2]";
        QCOMPARE(closedLog(), expectedLog(log));
    }

    // Remove all asks nothing and works without a selection. The hint line keeps its text from the
    // last Add files although the list is now empty; only the status line tells the user to add
    // files, and that same text is the last line of the log.
    void removeAllEmptiesTheListAndLogsTheHint() {
        touch(file("a.pst"));
        addFiles({file("a.pst")});
        m_page->OnRemoveAll();
        QCOMPARE(list()->rowCount(), 0);
        QCOMPARE(status(), QStringLiteral("Add files to continue the process."));
        QCOMPARE(hint(), QStringLiteral("Click next to continue the process."));
        QCOMPARE(MessageBox::takeShown().size(), 0);
        QCOMPARE(closedLog(),
                 expectedLog({"Total number of pst files:", file("a.pst"), "Total number of files: [1]",
                              "Add files to continue the process."}));
    }

    void nextNeedsFilesThenShowsTheNextPage() {
        int made = 0;
        QWidget* next = nullptr;
        // The factory captures locals by reference, which holds because it is called only by
        // OnNext within this case. The new window has the page as its parent and is deleted with
        // it in cleanup; the Qt::Window flag keeps it a window of its own, so it can be visible
        // while its parent is hidden.
        m_page->SetNextPageFactory([&](CVelkoraTarnwickDlg& owner) -> QWidget* {
            ++made;
            next = new QWidget(&owner, Qt::Window);
            return next;
        });
        m_page->OnNext();
        expectShown({{Icon::Information, kTitle, "Please add file(s) to continue the application.", {}}});
        QCOMPARE(made, 0);

        touch(file("a.pst"));
        addFiles({file("a.pst")});
        m_page->OnNext();
        QCOMPARE(made, 1);
        QVERIFY(next != nullptr);
        QVERIFY(next->isVisible());
        QVERIFY(!m_page->isVisible());
        QCOMPARE(rows(), QStringList{file("a.pst")});
    }

    void closeAsksAndNoKeepsTheProgram() {
        m_page->OnClose(); // unanswered: No
        expectShown({{Icon::Question, kTitle, "Do you want to close the application?", {}}});
        QCOMPARE(m_quits, 0);
        // Answering No must leave the log open as well as the program running, since later steps
        // still write to it.
        QVERIFY(theApp.m_logFile.IsOpen());
        // The window system's close request takes the same road.
        MessageBox::setNextAnswer(MessageBox::Yes);
        m_page->close();
        QCOMPARE(m_quits, 1);
        QVERIFY(!theApp.m_logFile.IsOpen());
    }

    void addFilesSkipsDuplicatesAndMissingFiles() {
        touch(file("a.pst"));
        touch(file("b.pst"));
        touch(file("c.pst"));
        addFiles({file("a.pst")});
        // The duplicate test comes before the test for existence and ignores case: A.PST is
        // reported as already listed, not as an invalid file.
        const QString upper = file("A.PST"); // no such file here, but a duplicate all the same
        // Second pick: a duplicate (box, "Do not show again" ticked), a missing file, b, the same
        // duplicate again (silent now), b again (silent too), c.
        MessageBox::setNextAnswer(MessageBox::Ok, true);
        addFiles({upper, file("missing.pst"), file("b.pst"), file("a.pst"), file("b.pst"), file("c.pst")});
        expectShown({{Icon::Information, kTitle, upper + "already exist in the list.", "Do not show again"},
                     {Icon::Information, kTitle, "Selected file is not valid.", {}}});
        // Six names give two boxes and two new rows: A.PST and missing.pst are reported, b and c
        // are added, and the second a and b are dropped in silence because of the tick.
        QCOMPARE(rows(), QStringList({file("a.pst"), file("b.pst"), file("c.pst")}));
        // Rows from Add files carry an icon, whereas the rows of a folder search are expected to
        // have none.
        for (int r = 0; r < list()->rowCount(); ++r)
            QVERIFY(!list()->item(r, 0)->icon().isNull());
        QCOMPARE(status(), QStringLiteral("Total number of files: [3]"));
        QCOMPARE(hint(), QStringLiteral("Click next to continue the process."));
        QVERIFY(!bar()->isVisible());
        // The range of the bar is the number of names picked, six, not the number of rows added.
        QCOMPARE(bar()->maximum(), 6);
        QCOMPARE(theApp.m_running.load(), 0);

        // The next Add files asks again; an unticked OK keeps asking within the task.
        addFiles({file("a.pst"), file("c.pst")});
        expectShown(
            {{Icon::Information, kTitle, file("a.pst") + "already exist in the list.", "Do not show again"},
             {Icon::Information, kTitle, file("c.pst") + "already exist in the list.", "Do not show again"}});

        // Skipped names leave no trace in the log. The third Add files, made of two duplicates,
        // therefore writes just its heading and the unchanged count of three.
        QCOMPARE(closedLog(), expectedLog({"Total number of pst files:", file("a.pst"),
                                           "Total number of files: [1]", "Total number of pst files:",
                                           file("b.pst"), file("c.pst"), "Total number of files: [3]",
                                           "Total number of pst files:", "Total number of files: [3]"}));
    }

    void cancelledAddFilesOnAnEmptyList() {
        addFiles({});
        QCOMPARE(status(), QString());
        QCOMPARE(hint(), QStringLiteral("Add files to continue the process."));
        QCOMPARE(closedLog(), expectedLog({"Total number of pst files:"}));
    }

    // Boxes can nest: the callback of the first answer runs while the duplicate box is open and
    // opens the stop question, which takes the second answer. The task notices the stop after the
    // box has closed and still ends in the normal way, with status and count line.
    void stopInTheMiddleOfAnAdd() {
        for (const char* n : {"a.pst", "b.pst", "c.pst"})
            touch(file(QString::fromLatin1(n)));
        addFiles({file("a.pst")});
        // While the duplicate box is up, the user presses Stop and confirms: b and c are not added.
        MessageBox::setNextAnswer(MessageBox::Ok, false, [this] { m_page->OnStop(); });
        MessageBox::setNextAnswer(MessageBox::Yes);
        addFiles({file("a.pst"), file("b.pst"), file("c.pst")});
        const QList<MessageBox::Shown> shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[1].text, QStringLiteral("Are you sure to stop the conversion of files?"));
        QCOMPARE(shown[1].icon, Icon::Information);
        QCOMPARE(shown[1].caption, CVelkoraTarnwickApp::AppName());
        QCOMPARE(rows(), QStringList{file("a.pst")});
        QCOMPARE(status(), QStringLiteral("Total number of files: [1]"));
        QCOMPARE(closedLog(),
                 expectedLog({"Total number of pst files:", file("a.pst"), "Total number of files: [1]",
                              "Total number of pst files:", "Total number of files: [1]"}));
    }

    // The flag alone decides here. Answered No it stays at 1, and with the flag at 0 the handler
    // returns without asking, so one box is shown for two calls.
    void stopAnsweredNoKeepsTheTaskGoing() {
        theApp.m_running = 1;
        m_page->OnStop(); // unanswered: No
        QCOMPARE(theApp.m_running.load(), 1);
        theApp.m_running = 0;
        m_page->OnStop(); // idle: nothing at all
        QCOMPARE(MessageBox::takeShown().size(), 1);
    }

    void searchFindsPstFilesAsTheCommandLineDoes() {
        // The tree covers the edges of the name rule: the ending may be in capitals, must be the
        // last one (b.pst.bak is left out), and may be the whole name, as in .pst. Hidden folders
        // are searched too.
        const QString root = m_dir->filePath(QStringLiteral("tree"));
        touch(root + "/sub1/a.PST");
        touch(root + "/sub2/b.pst.bak");
        touch(root + "/sub2/deeper/c.pst");
        touch(root + "/.pst");
        touch(root + "/.hidden/d.pst");
        touch(root + "/x.pst/readme.txt"); // a folder named like a PST file is searched, never listed
        // The link in sub1 leads back to the root of the tree. A search that followed it would go
        // round in circles or list the same files again under longer paths.
        std::filesystem::create_directory_symlink("..", (root + "/sub1/up").toStdString()); // a cycle
        search(root);
        QStringList expected = {root + "/sub1/a.PST", root + "/sub2/deeper/c.pst", root + "/.pst",
                                root + "/.hidden/d.pst"};
        // The order in which a directory is read is not fixed, so both lists are sorted before
        // they are compared.
        QStringList found = rows();
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(found, expected);
        for (int r = 0; r < list()->rowCount(); ++r)
            QVERIFY(list()->item(r, 0)->icon().isNull());
        QCOMPARE(status(), QStringLiteral("Total number of files: [4]"));
        QCOMPARE(hint(), QStringLiteral("Click next to continue the process."));
        QVERIFY(!bar()->isVisible());

        // The same folder again: nothing new, no message, the count of all rows.
        const QStringList before = rows();
        search(root);
        QCOMPARE(rows(), before);
        QCOMPARE(MessageBox::takeShown().size(), 0);
        QStringList log = before;
        // Both searches write the count of the whole list, so it appears twice, while the names
        // appear once. A search writes no heading line, unlike Add files.
        log << "Total number of files: [4]"
            << "Total number of files: [4]";
        QCOMPARE(closedLog(), expectedLog(log));
    }

    void searchCancelledOrFindingNothingChangesNothing() {
        search(QString()); // cancelled
        // A cancelled dialog and a folder that does not exist both end before any text is changed,
        // so the status still shows where the log was created.
        search(m_dir->filePath(QStringLiteral("no-such-folder")));
        QCOMPARE(status(), QStringLiteral("Log Created in path: ") + logPath());
        QDir().mkpath(m_dir->filePath(QStringLiteral("empty")));
        // The blanks around the path are trimmed, so this folder is searched. It holds nothing,
        // and a search that has run replaces the status with an empty text although it found no
        // file.
        search(QStringLiteral("  ") + m_dir->filePath(QStringLiteral("empty")) + QStringLiteral(" "));
        QCOMPARE(status(), QString());
        QCOMPARE(hint(), QStringLiteral("Add files to continue the process."));
        QCOMPARE(closedLog(), expectedLog({}));
    }

    // One file on each of 40 levels leaves plenty to search when the first row arrives. The slot
    // on rowAppended uses the two queued answers in order, OK for the refused close and Yes for
    // the stop; a second row would open boxes for which no answer is left.
    void stopDuringADeepSearchKeepsWhatWasFound() {
        QString folder = m_dir->filePath(QStringLiteral("deep"));
        for (int level = 0; level < 40; ++level) {
            folder += QStringLiteral("/level");
            touch(folder + "/f.pst");
        }
        MessageBox::setNextAnswer(MessageBox::Ok);
        MessageBox::setNextAnswer(MessageBox::Yes);
        connect(m_page.get(), &CVelkoraTarnwickDlg::rowAppended, this, [this] {
            // Close is refused while the search runs, then Stop ends it.
            m_page->OnClose();
            m_page->OnStop();
        });
        search(m_dir->filePath(QStringLiteral("deep")));
        QCOMPARE(list()->rowCount(), 1);
        expectShown(
            {{Icon::Information, kTitle, "Please stop the running process to close the application.", {}},
             {Icon::Information,
              CVelkoraTarnwickApp::AppName(),
              "Are you sure to stop the conversion of files?",
              {}}});
        QCOMPARE(status(), QStringLiteral("Total number of files: [1]"));
        QCOMPARE(closedLog(), expectedLog({rows().first(), "Total number of files: [1]"}));
        // After the search, closing asks again.
        MessageBox::setNextAnswer(MessageBox::No);
        m_page->OnClose();
        expectShown({{Icon::Question, kTitle, "Do you want to close the application?", {}}});
    }

    void progressTimerFollowsTheBarsRange() {
        // Position before a tick, range, position after the tick.
        struct Case {
            // The rows trace the rule of the timer. Below the end the bar moves by one, 0 to 1 or
            // 999 to 1000. At an end below 1000 it stays, as at 3 or 100. At 1000 it wraps to 0
            // and the range becomes 0 to 1000, even when it was 5000 before.
            int max, before, after, maxAfter;
        };
        const Case cases[] = {{100, 0, 1, 100},        {100, 100, 100, 100},  {3, 3, 3, 3},
                              {5000, 999, 1000, 5000}, {5000, 1000, 0, 1000}, {1000, 1000, 0, 1000}};
        for (const Case& c : cases) {
            bar()->setRange(0, c.max);
            bar()->setValue(c.before);
            m_page->OnProgressTimer();
            QCOMPARE(bar()->value(), c.after);
            QCOMPARE(bar()->maximum(), c.maxAfter);
        }
    }

    void destroyingThePageReleasesAWaitingTask() {
        // The task waits for the GUI thread inside a dialog call when the page goes away.
        touch(file("a.pst"));
        FileDialog::setNextFileNames({file("a.pst")});
        // No wait follows, so the event loop does not run between the start of the task and the
        // end of the page. The flag must be back at 0 once the page has gone, or the next page
        // would refuse its handlers.
        m_page->OnAddFiles();
        m_page.reset(); // must neither hang nor touch the dead page
        QCOMPARE(theApp.m_running.load(), 0);
    }

    // Drops what a file manager drags: local file URLs, on the list's viewport, as the window
    // system delivers them.
    bool drop(const QStringList& paths) {
        // The events hold a pointer to the data, so it has to outlive both of them; here it lives
        // until the function returns.
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& p : paths)
            urls << QUrl::fromLocalFile(p);
        data.setUrls(urls);
        QWidget* target = list()->viewport();
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        // A refused enter ends the drag without a drop, as it would with a real one. A true result
        // says that the drop was accepted, not that it has been handled: callers still have to run
        // the event loop.
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropped);
        return dropped.isAccepted();
    }

    void dragOverTheListHighlightsItOnlyForFiles() {
        touch(file("a.pst"));
        QWidget* target = list()->viewport();
        QMimeData text;
        text.setText(QStringLiteral("not a file"));
        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(file("a.pst"))});
        const struct {
            QMimeData* data;
            bool highlighted;
        } cases[] = {{&text, false}, {&files, true}};
        for (const auto& c : cases) {
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, c.data, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &enter);
            QCOMPARE(list()->property("dropTarget").toBool(), c.highlighted);
            QDragLeaveEvent leave;
            QCoreApplication::sendEvent(target, &leave);
            QVERIFY(!list()->property("dropTarget").toBool());
        }
        // A drop ends the highlight too.
        QVERIFY(drop({file("a.pst")}));
        QVERIFY(!list()->property("dropTarget").toBool());
        // The drop that checked the highlight has also started a task; waiting for it keeps the
        // case from ending in the middle of that work.
        QTRY_VERIFY(!m_page->TaskActive());
    }

    void dropAddsFilesAndSearchesFolders() {
        touch(file("a.pst"));
        touch(file("b.OST"));
        touch(file("notes.txt"));
        touch(file("tree/c.pst"));
        touch(file("tree/deeper/d.ost"));
        touch(file("tree/e.txt"));
        QMimeData text;
        text.setText(QStringLiteral("not a file"));
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(list()->viewport(), &enter);
        QVERIFY(!enter.isAccepted()); // only files and folders are taken

        QVERIFY(drop({file("a.pst"), file("tree"), file("b.OST"), file("notes.txt")}));
        // The drop is handled later from the event loop, so TaskActive is still false just after
        // it. Without first waiting for true, the next wait would pass at once and the rows would
        // be read too early.
        QTRY_VERIFY(m_page->TaskActive());
        QTRY_VERIFY(!m_page->TaskActive());
        QStringList found = rows();
        QCOMPARE(found.mid(0, 2), QStringList({file("a.pst"), file("b.OST")})); // the files first
        found = found.mid(2);
        std::sort(found.begin(), found.end());
        QCOMPARE(found, QStringList({file("tree/c.pst"), file("tree/deeper/d.ost")}));
        expectShown({{Icon::Information,
                      kTitle,
                      file("notes.txt") + " is not an Outlook data file (.pst or .ost); it was not added.",
                      {}}});
        QCOMPARE(status(), QStringLiteral("Total number of files: [4]"));
        QCOMPARE(hint(), QStringLiteral("Click next to continue the process."));
        QCOMPARE(FileDialog::takeAskedCount(), 0); // no dialog for dropped paths

        // While a task runs a drop is refused as the buttons refuse.
        theApp.m_running = 1;
        // The drop is handled once the drag has returned to its source.
        QVERIFY(drop({file("a.pst")}));
        QCoreApplication::processEvents();
        expectShown(
            {{Icon::Information, kTitle, "Please stop the running process to add file(s) in the list.", {}}});
        QVERIFY(drop({file("tree")}));
        QCoreApplication::processEvents();
        expectShown({{Icon::Information, kTitle, "Please stop the running process to search pst files", {}}});
        theApp.m_running = 0;
        QCOMPARE(rows().size(), 4);
        QVERIFY(!m_page->TaskActive());
    }

    void addFilesRefusesWhatIsNotAnOutlookDataFile() {
        touch(file("a.ost"));
        touch(file("b.eml"));
        addFiles({file("b.eml"), file("a.ost")});
        expectShown({{Icon::Information,
                      kTitle,
                      file("b.eml") + " is not an Outlook data file (.pst or .ost); it was not added.",
                      {}}});
        QCOMPARE(rows(), QStringList{file("a.ost")});
    }

    void deleteKeyRemovesAndCtrlOAddsFiles() {
        touch(file("a.pst"));
        touch(file("b.pst"));
        addFiles({file("a.pst"), file("b.pst")});
        // Keyboard shortcuts go to the active window, so the page must be active and the list
        // focused before Delete and Ctrl+O are sent.
        m_page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_page.get()));
        list()->setFocus();
        list()->selectRow(0);
        QTest::keyClick(list(), Qt::Key_Delete);
        QCOMPARE(rows(), QStringList{file("b.pst")});
        QCOMPARE(status(), QStringLiteral("Total number of files: [1]"));
        list()->clearSelection();
        QTest::keyClick(list(), Qt::Key_Delete); // as Remove: nothing selected is said so
        expectShown({{Icon::Information, kTitle, "No file(s) selected to remove.", {}}});

        // Discards the dialog counted for addFiles above, so that the count of one below belongs
        // to Ctrl+O alone.
        FileDialog::takeAskedCount();
        QTest::keyClick(list(), Qt::Key_O, Qt::ControlModifier);
        QTRY_VERIFY(!m_page->TaskActive());
        QCOMPARE(FileDialog::takeAskedCount(), 1);
    }

    void tabGoesThroughTheControlsInOrder() {
        touch(file("a.pst"));
        addFiles({file("a.pst")});
        QStringList order;
        QWidget* w = button("addFilesButton");
        // Nine steps for eight controls: the ninth must be the first one again, which shows that
        // the chain is closed. The hidden Stop button is passed over by the loop below.
        for (int i = 0; i < 9; ++i) {
            order << w->objectName();
            do
                w = w->nextInFocusChain();
            while (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(m_page.get()) || !w->isEnabled() ||
                   w->objectName().startsWith(QLatin1String("qt_"))); // a control's own inner parts
        }
        QCOMPARE(order,
                 QStringList({"addFilesButton", "searchFilesButton", "removeButton", "removeAllButton",
                              "fileList", "nextButton", "closeButton", "helpButton", "addFilesButton"}));
    }

    void theFoldersLastUsedAreRemembered() {
        touch(file("first/a.pst"));
        touch(file("tree/b.pst"));
        addFiles({file("first/a.pst")});
        FileDialog::setNextFileNames({});
        m_page->OnAddFiles();
        QTRY_VERIFY(!m_page->TaskActive());
        // The pick just made was cancelled and must not change what is remembered. The folder of
        // the last file pick and that of the last search are kept apart, as the later checks for
        // first and tree show.
        QCOMPARE(FileDialog::lastStartDir(), file("first"));
        search(file("tree"));
        // They are read from the settings each time, so a later start finds them as well.
        search(QString());
        QCOMPARE(FileDialog::lastStartDir(), file("tree"));
        addFiles({});
        QCOMPARE(FileDialog::lastStartDir(), file("first"));
        // A remembered folder that has gone is not offered: the search starts at the top again.
        QVERIFY(QDir(file("tree")).removeRecursively());
        search(QString());
        QCOMPARE(FileDialog::lastStartDir(), QDir::rootPath());
    }
};

QTEST_MAIN(TestFilePage)
#include "test_filepage.moc"
