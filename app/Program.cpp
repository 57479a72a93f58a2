#include "app/Program.h"

#include "ui/appcore/CInstanceMutex.h"
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "res/res.h"
#include "ui/chrome/DarkStyle.h"
#include "ui/chrome/MessageBox.h"
#include "ui/chrome/WindowPlacement.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"

#include "ui/options/CVelkoraDesPathDlg.h"

#include <QApplication>
#include <QIcon>

int RunProgram(QApplication& app, const CInstanceMutex& lock) {
    tarnwick::res::initResources();
    tarnwick::chrome::applyDarkStyle(app);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/tarnwick/icon-%1.png").arg(size));
    QApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName(QStringLiteral("velkora-tarnwick"));
    // The per-user settings name; the folders last used are remembered under it.
    QCoreApplication::setOrganizationName(QString::fromUtf8(kSettingsName));

    if (lock.AlreadyRunning()) {
        // No window, no run log: the running copy is left alone.
        tarnwick::chrome::MessageBox::information(nullptr, QString::fromUtf8(kAppTitle),
                                                  QString::fromUtf8(kAnotherInstanceText));
        return 0;
    }

    CVelkoraTarnwickDlg page;
    page.SetNextPageFactory(ProgramNextPage());
    tarnwick::chrome::centreOnScreen(&page);
    // Not page.exec(): a dialog's own loop ends when the dialog hides, and Next>> hides this page.
    // The application's loop runs until the quit a confirmed close posts.
    page.show();
    app.exec();
    return 0;
}

CVelkoraTarnwickDlg::NextPageFactory ProgramNextPage() {
    return [](CVelkoraTarnwickDlg& owner) -> QWidget* {
        return new CVelkoraDesPathDlg(&owner);
    };
}
