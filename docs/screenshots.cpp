// Draws the README's pictures of the real windows: the file list page with files on it, the same
// with the pointer over the close button, the page Next>> shows (also with its date controls on),
// and the About box. Run under a real X server (docs/make-screenshots does it under Xvfb) so fonts
// and style are the program's.
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "app/Program.h"
#include "res/res.h"
#include "ui/chrome/CVelkoraAboutDlg.h"
#include "ui/chrome/CaptionButton.h"
#include "ui/chrome/DarkStyle.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/MessageBox.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <filesystem>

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
            return save(w, out, "options-page-dates.png") ? 0 : 1;
        }
    }
    std::fprintf(stderr, "Next>> showed no page\n");
    return 1;
}
