// The desktop program. Start-up: single-instance lock, application object, style, settings name,
// then the file list page run modally until a confirmed close posts the quit.
#include "app/CInstanceMutex.h"
#include "app/CVelkoraTarnwickApp.h"
#include "res/res.h"
#include "ui/chrome/DarkStyle.h"
#include "ui/chrome/MessageBox.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"

#ifdef TARNWICK_HAVE_OPTIONS_PAGE
#include "ui/options/CVelkoraDesPathDlg.h"
#else
#include "app/StandInOptionsPage.h"
#endif

#include <QApplication>
#include <QIcon>

// Built before the application object and before main, like the rest of the static state, so that
// a second copy finds the lock taken before it does anything else.
CInstanceMutex g_instanceMutex("{TARNWICK}");

int main(int argc, char** argv) {
    QApplication app(argc, argv); // the program takes no arguments; Qt's own are its business
    tarnwick::res::initResources();
    tarnwick::chrome::applyDarkStyle(app);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/tarnwick/icon-%1.png").arg(size));
    QApplication::setWindowIcon(icon);
    QCoreApplication::setOrganizationName(QString::fromUtf8(kSettingsName));
    QGuiApplication::setDesktopFileName(QStringLiteral("velkora-tarnwick"));

    if (g_instanceMutex.AlreadyRunning()) {
        tarnwick::chrome::MessageBox::information(nullptr, QString::fromUtf8(kAppTitle),
                                                  QString::fromUtf8(kAnotherInstanceText));
        return 0;
    }

    {
        CVelkoraTarnwickDlg page;
        page.SetNextPageFactory([](CVelkoraTarnwickDlg& owner) -> QWidget* {
#ifdef TARNWICK_HAVE_OPTIONS_PAGE
            return new CVelkoraDesPathDlg(&owner);
#else
            return new StandInOptionsPage(owner);
#endif
        });
        page.exec();
    }
    return 0;
}
