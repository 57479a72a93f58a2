// The application shell: the single-instance lock within one process and across two real ones,
// and the refusal of a second copy.
#ifndef Q_MOC_RUN // moc cannot parse the newest standard headers these pull in
#include "ui/appcore/CInstanceMutex.h"
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "app/Program.h"
#endif
#include "ui/chrome/MessageBox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

using tarnwick::chrome::MessageBox;

class TestApp : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_runtime; // stands for the per-user runtime folder, so no real copy is disturbed

private slots:
    void initTestCase() {
        QVERIFY(m_runtime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        MessageBox::setTestMode(true);
    }

    void theLockAdmitsOneHolderAtATime() {
        auto first = std::make_unique<CInstanceMutex>("{TARNWICK}");
        QVERIFY(!first->AlreadyRunning());
        QVERIFY(first->m_hMutex >= 0);
        {
            const CInstanceMutex second("{TARNWICK}");
            QVERIFY(second.AlreadyRunning());
            QCOMPARE(second.m_dwLastError, CInstanceMutex::kAlreadyExists);
        }
        first.reset();
        const CInstanceMutex later("{TARNWICK}");
        QVERIFY(!later.AlreadyRunning());
        // Another name is another lock.
        const CInstanceMutex other("{OTHER}");
        QVERIFY(!other.AlreadyRunning());
    }

    void aLockThatCannotBeMadeLetsTheCopyRun() {
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", "/nonexistent/runtime");
        const CInstanceMutex unguarded("{TARNWICK}");
        qputenv("XDG_RUNTIME_DIR", saved);
        QVERIFY(!unguarded.AlreadyRunning());
        QVERIFY(unguarded.m_dwLastError != 0);
    }

    void aSecondCopyIsRefusedWithoutWindowOrLog() {
        QTemporaryDir logs;
        theApp.SetLogPlacement({std::filesystem::path(logs.path().toStdString()), {}, {}});
        const CInstanceMutex running("{TARNWICK}");
        const CInstanceMutex second("{TARNWICK}");
        QCOMPARE(RunProgram(*qApp, second), 0);
        const auto shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Another instance of application is already running"));
        QCOMPARE(shown[0].caption, QStringLiteral("Velkora Tarnwick v1.0"));
        QCOMPARE(shown[0].icon, MessageBox::Icon::Information);
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
        QVERIFY(!theApp.m_logFile.IsOpen());
        QVERIFY(QDir(logs.path()).entryList(QDir::Files).isEmpty());
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("VelkoraTarnwickv1"));
    }

    void theLockHoldsAcrossRealProcessesAndDiesWithItsHolder() {
        // The real program, copied so that its run log lands in a folder of the test's own.
        QTemporaryDir folder;
        const QString program = folder.filePath(QStringLiteral("velkora-tarnwick"));
        QVERIFY(QFile::copy(QStringLiteral(TARNWICK_PROGRAM), program));
        QProcess first;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        first.setProcessEnvironment(env);
        first.start(program, {});
        QVERIFY(first.waitForStarted());
        // Wait (not time) until the program has made its log, by then it holds the lock.
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(folder.path()).entryList({QStringLiteral("log_*.txt")}).isEmpty(),
                                 60000);
        {
            const CInstanceMutex probe("{TARNWICK}");
            QVERIFY(probe.AlreadyRunning());
        }
        QCOMPARE(first.state(), QProcess::Running);
        first.kill(); // no clean exit: the kernel must free the lock all the same
        QVERIFY(first.waitForFinished());
        const CInstanceMutex after("{TARNWICK}");
        QVERIFY(!after.AlreadyRunning());
        QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("log_*.txt")}).size(), 1);
    }
};

QTEST_MAIN(TestApp)
#include "test_app.moc"
