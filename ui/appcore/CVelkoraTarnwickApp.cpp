/*
 * Holds the state the pages share in one global object and ends the program through a replaceable
 * quit handler. EndProgram and the destructor both test IsOpen before closing the log, so it does
 * not matter which runs first.
 */
#include "ui/appcore/CVelkoraTarnwickApp.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTableWidget>

CVelkoraTarnwickApp theApp;

CVelkoraTarnwickApp::CVelkoraTarnwickApp()
    : m_quit([] {
          // The instance is looked up when the handler runs, as theApp is constructed before main
          // creates the QApplication.
          QMetaObject::invokeMethod(
              QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      }) {}

CVelkoraTarnwickApp::~CVelkoraTarnwickApp() {
    m_dateRanges.Clear();
    if (m_logFile.IsOpen())
        m_logFile.CloseLog();
}

QStringList CVelkoraTarnwickApp::FilePaths() const {
    QStringList paths;
    if (!m_pFileList)
        return paths;
    for (int row = 0; row < m_pFileList->rowCount(); ++row) {
        const QTableWidgetItem* item = m_pFileList->item(row, 0);
        // A row without an item gives an empty string, so list index and row number stay equal.
        paths << (item ? item->text() : QString());
    }
    return paths;
}

QString CVelkoraTarnwickApp::AppName() {
    const QString path = QCoreApplication::applicationFilePath();
    return path.isEmpty() ? QCoreApplication::applicationName() : QFileInfo(path).completeBaseName();
}

void CVelkoraTarnwickApp::EndProgram() {
    if (m_logFile.IsOpen())
        m_logFile.CloseLog();
    // An empty handler turns this into closing the log only.
    if (m_quit)
        m_quit();
}

void CVelkoraTarnwickApp::SetQuitHandler(std::function<void()> quit) {
    m_quit = std::move(quit);
}

runlog::Placement CVelkoraTarnwickApp::LogPlacement() const {
    return m_logPlacement ? *m_logPlacement : runlog::DefaultPlacement();
}

void CVelkoraTarnwickApp::SetLogPlacement(runlog::Placement placement) {
    m_logPlacement = std::move(placement);
}
