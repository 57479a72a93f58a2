// Draws the README's pictures of the real windows: the file list page with files on it, the same
// with the pointer over the close button and with files dragged over its list, the page Next>>
// shows (also with its date controls on, and during a run), the About box, and two message boxes
// with the window manager's frame. Run under a real X server with a window manager
// (docs/make-screenshots does it under Xvfb with openbox) so fonts, style and frames are the
// program's.
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "app/Program.h"
#include "res/res.h"
#include "ui/chrome/CVelkoraAboutDlg.h"
#include "ui/chrome/CaptionButton.h"
#include "ui/chrome/DarkStyle.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/MessageBox.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"
#include "ui/options/CVelkoraDesPathDlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace {

void settle() {
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
}

bool save(QWidget* w, const QDir& out, const char* name) {
    settle();
    const QString path = out.filePath(QString::fromLatin1(name));
    if (!w->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A message box as the user sees it, the window manager's title bar included: `raise` shows it,
// and it is taken from the screen and closed once it is up.
bool saveBox(const QDir& out, const char* name, const std::function<void()>& raise) {
    const QString path = out.filePath(QString::fromLatin1(name));
    bool saved = false;
    tarnwick::chrome::MessageBox::setTestMode(false);
    QTimer::singleShot(800, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                const QRect frame = box->frameGeometry();
                saved = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(path);
                box->done(0);
            }
        }
    });
    raise();
    tarnwick::chrome::MessageBox::setTestMode(true);
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    tarnwick::res::initResources();
    tarnwick::chrome::applyDarkStyle(app);
    tarnwick::chrome::MessageBox::setTestMode(true);
    tarnwick::chrome::FileDialog::setTestMode(true);

    QTemporaryDir work;
    theApp.SetLogPlacement({std::filesystem::path(work.path().toStdString()), {}, {}});
    theApp.SetQuitHandler([] {});
    QStringList files;
    for (const char* name : {"Mail/archive-2019.pst", "Mail/archive-2020.pst", "Mail/Projects/clients.pst",
                             "Backup/old-laptop/Outlook.pst", "Backup/outlook-2014.pst"}) {
        const QString path = work.filePath(QStringLiteral("home/") + QString::fromLatin1(name));
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        files << path;
    }

    CVelkoraTarnwickDlg page;
    page.SetNextPageFactory(ProgramNextPage());
    page.move(40, 40);
    page.show();
    if (!save(&page, out, "file-page-start.png"))
        return 1;
    tarnwick::chrome::FileDialog::setNextFileNames(files);
    page.OnAddFiles();
    while (page.TaskActive())
        settle();
    page.FileList()->selectRow(2);
    if (!save(&page, out, "file-page.png"))
        return 1;

    auto* close = page.findChild<tarnwick::chrome::CaptionButton*>(QStringLiteral("closeCaptionButton"));
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QApplication::sendEvent(close, &enter);
    if (!save(&page, out, "file-page-hover-close.png"))
        return 1;
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(close, &leave);

    // Files dragged over the list from a file manager.
    {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(files.first())});
        QWidget* viewport = page.FileList()->viewport();
        QDragEnterEvent drag(viewport->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drag);
        if (!save(&page, out, "file-page-drop.png"))
            return 1;
        QDragLeaveEvent gone;
        QApplication::sendEvent(viewport, &gone);
    }
    if (!saveBox(out, "box-file-not-valid.png", [&] {
            tarnwick::chrome::MessageBox::information(&page, QStringLiteral("Velkora Tarnwick v1.0"),
                                                      QStringLiteral("Selected file is not valid."));
        }))
        return 1;

    {
        CVelkoraAboutDlg about(&page);
        about.show();
        if (!save(&about, out, "about.png"))
            return 1;
    }

    page.OnNext();
    settle();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != &page && w->isVisible() && w->parentWidget() == &page) {
            if (!save(w, out, "options-page.png"))
                return 1;
            // The date controls switched on, the predefined period chosen: both radio buttons in
            // sight, one checked, one not.
            w->findChild<QAbstractButton*>(QStringLiteral("selectDateRangeCheckBox"))->click();
            w->findChild<QAbstractButton*>(QStringLiteral("predefinedRadio"))->click();
            if (!save(w, out, "options-page-dates.png"))
                return 1;
            // During a run, with the output choices other than their defaults.
            auto* options = static_cast<CVelkoraDesPathDlg*>(w);
            w->findChild<QComboBox*>(QStringLiteral("outputFormCombo"))->setCurrentIndex(1);
            w->findChild<QAbstractButton*>(QStringLiteral("skipDuplicatesCheckBox"))->setChecked(true);
            options->RunStartUpdate();
            options->SetStatusText("Processing folder: Archive\\Inbox");
            options->SetProgressRange(0, 71);
            options->SetProgressPos(30);
            if (!save(w, out, "options-page-running.png"))
                return 1;
            options->RunEndUpdate();
            // The end of a run whose period left every item out.
            engine::RunSummary summary;
            summary.started = true;
            engine::FolderSummary& inbox = summary.files.emplace_back().folders.emplace_back();
            inbox.items = 71;
            inbox.filtered = 71;
            return saveBox(out, "box-completed.png", [&] {
                       tarnwick::chrome::MessageBox::informationWithActions(
                           w, QStringLiteral("Velkora Tarnwick v1.0"),
                           QStringLiteral("Conversion of selected pst files has been completed.\n\n") +
                               CVelkoraDesPathDlg::SummaryText(summary, true),
                           QStringLiteral("Open output folder"), QStringLiteral("Open run log"));
                   })
                       ? 0
                       : 1;
        }
    }
    std::fprintf(stderr, "Next>> showed no page\n");
    return 1;
}
