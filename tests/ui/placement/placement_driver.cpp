// Runs the real wizard pages under a real X server and window manager, driven by one command per
// line on stdin, so that check-placement can read with X tools where the window manager put each
// window. Every command answers one line on stdout: "ok" and, where a window appeared, its X id.
//   add PATH   puts PATH on the file list (through the file dialog's seam)
//   next       presses Next>> on the file list page
//   back       presses <<Back on the options page
//   box        makes the visible page refuse something with a real message box
//   closebox   closes the message box on screen
//   quit
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "app/Program.h"
#include "res/res.h"
#include "ui/chrome/DarkStyle.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/WindowPlacement.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

void answer(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString idOf(const QWidget* w) {
    return QStringLiteral("0x%1").arg(static_cast<qulonglong>(w->winId()), 0, 16);
}

// The page on screen: the options page while it is shown, else the file list page.
QWidget* visiblePage(CVelkoraTarnwickDlg& filePage) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != &filePage && w->isVisible() && w->findChild<QPushButton*>(QStringLiteral("backButton")))
            return w;
    }
    return &filePage;
}

// Runs once the window system has had time to map and place the window.
void later(std::function<void()> fn) {
    QTimer::singleShot(300, qApp, std::move(fn));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tarnwick::res::initResources();
    tarnwick::chrome::applyDarkStyle(app);
    QTemporaryDir logs;
    theApp.SetLogPlacement({std::filesystem::path(logs.path().toStdString()), {}, {}});

    CVelkoraTarnwickDlg page;
    page.SetNextPageFactory(ProgramNextPage());
    tarnwick::chrome::centreOnScreen(&page);
    page.show();

    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            QCoreApplication::exit(0);
            return;
        }
        const QString command = QString::fromStdString(line).trimmed();
        if (command.startsWith(QLatin1String("add "))) {
            tarnwick::chrome::FileDialog::setNextFileNames({command.mid(4)});
            QObject::connect(
                &page, &CVelkoraTarnwickDlg::taskFinished, &app,
                [&] { later([&] { answer(QStringLiteral("ok ") + idOf(&page)); }); },
                Qt::SingleShotConnection);
            page.OnAddFiles();
        } else if (command == QLatin1String("next")) {
            page.findChild<QPushButton*>(QStringLiteral("nextButton"))->click();
            later([&] { answer(QStringLiteral("ok ") + idOf(visiblePage(page))); });
        } else if (command == QLatin1String("back")) {
            visiblePage(page)->findChild<QPushButton*>(QStringLiteral("backButton"))->click();
            later([&] { answer(QStringLiteral("ok ") + idOf(&page)); });
        } else if (command == QLatin1String("box")) {
            // Remove with nothing selected, or Convert Files>> without an output folder: both pages
            // answer with a box of their own, raised by the page's own handler.
            QWidget* shown = visiblePage(page);
            QPushButton* button = shown == &page
                                      ? shown->findChild<QPushButton*>(QStringLiteral("removeButton"))
                                      : shown->findChild<QPushButton*>(QStringLiteral("convertButton"));
            later([&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                answer(box ? QStringLiteral("ok ") + idOf(box) : QStringLiteral("no box"));
            });
            QTimer::singleShot(0, button, &QPushButton::click); // the box's own loop runs in there
        } else if (command == QLatin1String("closebox")) {
            if (QWidget* box = QApplication::activeModalWidget())
                box->close();
            later([] { answer(QStringLiteral("ok")); });
        } else if (command == QLatin1String("quit")) {
            theApp.SetQuitHandler({});
            QCoreApplication::exit(0);
        } else {
            answer(QStringLiteral("unknown command"));
        }
    });
    return app.exec();
}
