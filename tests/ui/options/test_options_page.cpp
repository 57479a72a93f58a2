// The options page on the offscreen platform: its form, the date controls, the output folder,
// the ways off the page, and conversions run from it. Message boxes and the folder picker go
// through the chrome's seam, answered in advance, so no test waits on a modal window.
// moc reads this file for the test class and cannot parse the standard library's concepts.
#ifndef Q_MOC_RUN
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "filter/date_range_set.h"
#include "mailstore/mailstore.h"
#include "pst/message.h"
#include "pstwrite/builder.h"
#include "pstwrite/samples.h"
#endif
#include "ui/chrome/DialogUnits.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/MessageBox.h"
#include "ui/chrome/Shell.h"
#include "ui/options/CVelkoraDesPathDlg.h"
#include "ui/options/CVelkoraImapDlg.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

using tarnwick::chrome::FileDialog;
using tarnwick::chrome::MessageBox;

namespace {

const QString kTitle = QStringLiteral("Velkora Tarnwick v1.0");
// Shown when Convert is pressed with a path that is not an existing folder; the page must then
// start no run.
const QString kInvalidPath = QStringLiteral("Please select valid folder path to process conversion.");
const QString kWaitRunning = QStringLiteral("Please wait for the running process.");
// Equal bounds fall under this message too, so a range from today to today is refused.
const QString kReversed = QStringLiteral(
    "Please enter proper date time range. Start date time cannot be greater or equal to End date time.");
const QString kDuplicate =
    QStringLiteral("Selected time range is already present in the list, please select another time range.");

const QString kCompleted = QStringLiteral("Conversion of selected pst files has been completed.");

// The completion message of a run over the one fixture store, with its figures.
QString Completed(int saved, int items, int filtered, const QString& stopped = {}) {
    // The numbered places are filled in turn by the calls of arg: saved, items, filtered. The
    // other figures are fixed, since the fixture store has nothing unreadable or damaged. The text
    // in stopped goes between the headline and the figures, as when a run is ended early.
    return kCompleted + stopped +
           QStringLiteral("\n\nSaved: %1 of %2 items from 1 file\nFiltered out by date: %3\nSkipped: 0\n"
                          "Could not be read: 0\nSaved damaged: 0\nCould not be saved: 0")
               .arg(saved)
               .arg(items)
               .arg(filtered);
}
// All five fixture mails saved.
const QString kCompletedAll = Completed(5, 5, 0);
// Long enough for a sanitizer build on a busy machine; a passing run takes a fraction of it.
constexpr int kRunTimeoutMs = 120000;

// The fixture store: Archive (no items) with Inbox (three mails) and Sent Items (two).
struct FixtureMail {
    // Must be one of the names WriteFixtureStore creates: the map lookup there would insert an id
    // of 0 for an unknown name instead of failing.
    const char* folder;
    uint64_t delivered; // FILETIME, UTC
};
// The order counts, since ExpectedEmlFiles numbers the mails of each folder in this order. The
// dates all lie in 2014 and 2015, so neither a range of the last week nor the period of last year
// can match one; the date filter case rests on that.
const FixtureMail kFixtureMails[] = {
    {"Inbox", pstwrite::fileTime(2014, 5, 1, 10, 22, 33)},
    {"Inbox", pstwrite::fileTime(2014, 5, 2, 8, 0, 0)},
    {"Inbox", pstwrite::fileTime(2015, 2, 16, 9, 43, 8)},
    {"Sent Items", pstwrite::fileTime(2014, 6, 1, 12, 0, 0)},
    {"Sent Items", pstwrite::fileTime(2014, 6, 2, 12, 0, 0)},
};

// Builds the store from kFixtureMails and returns false if it cannot be written. The damage option
// lets the recovery case write the same store with a message that its folder does not list; by
// default the store is whole.
bool WriteFixtureStore(const QString& file, pstwrite::Damage damage = pstwrite::Damage::None) {
    pstwrite::Options options;
    options.damage = damage;
    pstwrite::StoreBuilder builder("Archive", options);
    // Maps a folder's name to the id the builder gave it, so that the message loop can find the
    // parent of each mail.
    std::map<std::string, uint32_t> folders;
    for (const char* name : {"Inbox", "Sent Items"})
        folders[name] = builder.addFolder(builder.root(), name);
    int n = 0;
    // Each mail gets a class, a subject, a delivery time and a body. The subjects count through
    // both folders, Mail 1 to Mail 5, so no two mails are alike, and the delivery time is what the
    // output name and the date filter are checked against.
    for (const FixtureMail& mail : kFixtureMails) {
        pst::Message m;
        m.props.set(pst::makeTag(pst::tag::MessageClass, pst::PT_UNICODE),
                    pst::PropValue::unicode("IPM.Note"));
        m.props.set(pst::makeTag(pst::tag::Subject, pst::PT_UNICODE),
                    pst::PropValue::unicode("Mail " + std::to_string(++n)));
        m.props.set(pst::makeTag(pst::tag::MessageDeliveryTime, pst::PT_SYSTIME),
                    pst::PropValue::systime(mail.delivered));
        m.props.set(pst::makeTag(pst::tag::Body, pst::PT_UNICODE), pst::PropValue::unicode("Hello."));
        builder.addMessage(folders[mail.folder], m);
    }
    return builder.write(file.toStdString()).has_value();
}

// Where the page must have put each fixture mail, relative to the output folder.
QStringList ExpectedEmlFiles() {
    // Builds each path from the same table that fills the store. The number in brackets counts per
    // folder from 1, as the map starts an unseen folder at 0 and adds one first: the Inbox gives
    // (1) to (3) and Sent Items starts again at (1).
    QStringList files;
    std::map<std::string, int> index;
    for (const FixtureMail& mail : kFixtureMails) {
        // The stamp is in local time, taken through the same filter classes as the program uses,
        // so the expected names are right in whatever time zone the test runs.
        const std::string stamp =
            filter::LocalDateTime::FromFileTime(mail.delivered).Format(filter::kFileStampPattern);
        files << QStringLiteral("archive.pst/Archive/%1/%2(%3).eml")
                     .arg(QString::fromLatin1(mail.folder), QString::fromStdString(stamp))
                     .arg(++index[mail.folder]);
    }
    return files;
}

// Gives paths relative to the folder and sorts them, because the directory iterator promises no
// order. Lists compared with the result must be sorted as well.
QStringList EmlFilesUnder(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, {QStringLiteral("*.eml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Joins the byte pairs by hand, low byte first. The mark at the start stays in the text as its
// first character, so callers test with contains or endsWith and not for the whole text. An
// unreadable file gives an empty text.
QString ReadUtf16File(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // The length is halved and rounded down, and the loop stops before an unpaired last byte: five
    // bytes give two characters. Each byte goes through uint8_t first, since a plain char above
    // 0x7f could be negative and spoil the high half.
    QString text(bytes.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        text[i / 2] = QChar(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                                  (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    return text;
}

// Takes the recorded boxes away, so the next call gives only those shown after this one. Cases
// that need captions, icons or action labels call takeShown themselves instead.
QStringList ShownTexts() {
    QStringList texts;
    for (const MessageBox::Shown& shown : MessageBox::takeShown())
        texts << shown.text;
    return texts;
}

} // namespace

class OptionsPageTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<CVelkoraTarnwickApp> m_app;
    std::unique_ptr<QWidget> m_filePage;
    // Belongs to m_filePage as its child and dies with it. The application holds the same pointer
    // in m_pFileList, which is how the page finds the stores to convert.
    QTableWidget* m_fileList = nullptr;
    // A plain pointer, because the page may destroy itself when the user goes back. A case in
    // which it is destroyed has to put a new page here, as cleanup deletes what the pointer names.
    CVelkoraDesPathDlg* m_page = nullptr;
    int m_quits = 0;

    // Finds a control by type and object name. A missing one ends the program with its name in the
    // message: QVERIFY does not suit a function that returns a value, and a null pointer would
    // crash the caller with less to go on.
    template <typename T> T* Control(const char* name) const {
        T* control = m_page->findChild<T*>(QString::fromLatin1(name));
        if (!control)
            qFatal("no control %s", name);
        return control;
    }
    QPushButton* Button(const char* name) const { return Control<QPushButton>(name); }
    QCheckBox* Box() const { return Control<QCheckBox>("selectDateRangeCheckBox"); }
    QRadioButton* Predefined() const { return Control<QRadioButton>("predefinedRadio"); }
    QRadioButton* Manual() const { return Control<QRadioButton>("manualRadio"); }
    QComboBox* Periods() const { return Control<QComboBox>("periodCombo"); }
    QTableWidget* Ranges() const { return Control<QTableWidget>("rangeList"); }
    QDateEdit* StartPicker() const { return Control<QDateEdit>("startDateEdit"); }
    QDateEdit* EndPicker() const { return Control<QDateEdit>("endDateEdit"); }
    QLineEdit* PathEdit() const { return Control<QLineEdit>("outputPathEdit"); }

    // The eight controls "Select Date Range" switches.
    QList<QWidget*> DateControls() const {
        return {Predefined(),           Periods(), Manual(), StartPicker(), EndPicker(), Button("addButton"),
                Button("removeButton"), Ranges()};
    }
    void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // A store on the file list, an empty output folder named without a trailing separator, and a
    // run log, all in one temporary folder.
    struct RunFolder {
        // The folder is removed with its content when the RunFolder goes out of scope, so a run
        // has to be over before the case returns.
        QTemporaryDir dir;
        QString store() const { return dir.filePath(QStringLiteral("mail/archive.pst")); }
        QString out() const { return dir.filePath(QStringLiteral("out")); }
    };
    // Lays out the folders, writes the store, lists it in row 0, opens the log with the real clock
    // and enters the output folder. It is called once per case, before Convert is pressed. A
    // failed QVERIFY returns from this helper only.
    void PrepareRun(const RunFolder& run) {
        QVERIFY(run.dir.isValid());
        QVERIFY(QDir(run.dir.path()).mkpath(QStringLiteral("mail")));
        QVERIFY(QDir(run.dir.path()).mkpath(QStringLiteral("out")));
        QVERIFY(WriteFixtureStore(run.store()));
        m_fileList->insertRow(0);
        m_fileList->setItem(0, 0, new QTableWidgetItem(run.store()));
        runlog::Placement placement{run.dir.path().toStdString(), {}, runlog::SystemLocalTime};
        QVERIFY(m_app->m_logFile.CreateLog(placement).has_value());
        PathEdit()->setText(run.out());
    }
    // Waits until the run's thread has ended; gives the messages shown meanwhile.
    QStringList FinishRun() {
        // qWaitFor processes events while it waits. The worker blocks on calls that need the GUI
        // thread, so waiting without the event loop would leave both sides stuck. As the boxes are
        // taken here, a later ShownTexts gives nothing from this run.
        if (!QTest::qWaitFor([this] { return m_page->WorkerEnded(); }, kRunTimeoutMs))
            qFatal("the run did not end");
        return ShownTexts();
    }
    // Closes the log so that its last lines are on disk, then reads it. The run must have ended
    // before, or its remaining lines would be missing.
    QString Log() {
        const QString path = QString::fromStdString(m_app->m_logFile.Path().string());
        m_app->m_logFile.CloseLog();
        return ReadUtf16File(path);
    }
    // What must hold after a run however it ended, by completion, stop or failure: the flag is
    // down, Stop and the bar are hidden, and the path and the date box can be used again.
    void VerifyIdle() {
        QCOMPARE(m_app->m_running.load(), 0);
        QVERIFY(!Button("stopButton")->isVisible());
        QVERIFY(!Control<QProgressBar>("progressBar")->isVisible());
        QVERIFY(PathEdit()->isEnabled());
        QVERIFY(Box()->isEnabled());
    }
    // Adds the manual range today + startDays .. today + endDays through the pickers and Add.
    void AddRange(int startDays, int endDays) {
        // Today is read once, so both bounds are counted from the same day. The Add button works
        // only in manual mode with the date box checked; otherwise the click has no effect and no
        // range is added.
        const QDate today = QDate::currentDate();
        StartPicker()->setDate(today.addDays(startDays));
        EndPicker()->setDate(today.addDays(endDays));
        Click(Button("addButton"));
    }

private slots:
    // Qt Test calls init and cleanup around each row of a case with data as well as around each
    // plain case, so no row sees the page or ranges of the row before.
    void init();
    void cleanup();

    // A slot named after a case with _data added supplies its rows; Qt Test calls it by that name
    // and does not count it as a case.
    void formHoldsEveryControlAtItsPlace_data();
    void formHoldsEveryControlAtItsPlace();
    void initialState();
    void selectDateRangeEntersManualModeAndUncheckingKeepsEverything();
    void predefinedModeSwitchesControlsAndEmptiesRanges();
    void addRefusesReversedAndDuplicateRanges();
    void removeTakesTheSelectionMark();
    void manualModeClickEmptiesListAndSet();
    void browsePutsOnlyAnExistingFolderIntoTheEdit_data();
    void browsePutsOnlyAnExistingFolderIntoTheEdit();
    void browseRefusesWhileRunning();
    void backShowsTheFilePageAndDestroysThePage();
    void closeAsksAndRefusesWhileRunning();
    void enterAndEscapeDoNothing();
    void convertRefusesAnUnusablePath_data();
    void convertRefusesAnUnusablePath();
    void stopAsksOnlyWhileRunning();
    void timerMovesTheBarByTheAnimationRule();
    void runUpdatesLockAndUnlockThePage_data();
    void runUpdatesLockAndUnlockThePage();
    void workerCallsRunOnTheGuiThreadWhileTheWorkerWaits();
    void convertsAStoreFromThePage();
    void pageIsLockedDuringTheRunAndRefusesEverything();
    void stopAnsweredNoLetsTheRunGoOn();
    void stopAnsweredYesEndsTheRunEarly();
    void dateFilterFollowsTheModeEvenWithTheBoxUnchecked();
    void sessionFailureReachesTheUserAndLeavesThePageIdle();
    void completionOffersToOpenTheOutputFolder();
    void browseStartsWhereTheUserChoseLastElseTheDesktopElseHome();
    void calendarDropsDownAlignedRight();
    void outputFormsConvertTheDemoStore_data();
    void outputFormsConvertTheDemoStore();
    void outputChoicesAreRememberedAndLockedDuringARun();
    void skipDuplicatesSavesNothingTwice();
    void recoverAddsTheItemsNoFolderLists();
    void outputChoicesAreNamedForScreenReaders();
    void tabGoesThroughTheControlsInOrder();
    void accountIsRememberedWithoutItsPassword();
    void accountDialogIsNamedAndInTabOrder();
    void accountRunUploadsTheDemoStore();
};

void OptionsPageTest::init() {
    // The remembered output folder goes to a settings file of this process's own, empty for each
    // case: the test mode's folder is shared with the other GUI tests, which ctest runs at once.
    static QTemporaryDir settingsDir;
    // The test mode and the path are set before any settings object is made, since the path does
    // not reach objects that exist already. The clear that follows keeps a remembered folder or
    // output form from passing into the next case.
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings(QString::fromUtf8(kSettingsName), QString::fromUtf8(kSettingsName)).clear();
    tarnwick::chrome::Shell::setTestMode(true);
    MessageBox::setTestMode(true);
    FileDialog::setTestMode(true);
    // Discards dialogs counted in the previous case, so that a count of 0 or 1 later belongs to
    // this one.
    FileDialog::takeAskedCount();
    m_app = std::make_unique<CVelkoraTarnwickApp>();
    m_quits = 0;
    m_app->SetQuitHandler([this] { ++m_quits; });
    m_filePage = std::make_unique<QWidget>();
    m_fileList = new QTableWidget(0, 1, m_filePage.get());
    // The list is handed to the application before the page is made, the state in which the page
    // opens in the real program.
    m_app->m_pFileList = m_fileList;
    m_page = new CVelkoraDesPathDlg(*m_app, m_filePage.get());
    m_page->show();
    // The options page stands alone on the screen, as it does after Next, so that the back case
    // can see the file page appear again.
    m_filePage->hide();
    // Clicks and isVisible need a window that is really up, so the case starts once the page is
    // exposed.
    QVERIFY(QTest::qWaitForWindowExposed(m_page));
}

// The page goes first: it works with both the file page and the application. The check for
// leftover answers comes last, when the objects are already gone; an answer left over means that
// an expected box did not open.
void OptionsPageTest::cleanup() {
    delete m_page;
    m_filePage.reset();
    m_app.reset();
    QCOMPARE(MessageBox::pendingAnswers(), 0);
}

void OptionsPageTest::formHoldsEveryControlAtItsPlace_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("place");
    const auto row = [](const char* name, int id, const char* text, QRect place) {
        QTest::newRow(name) << QString::fromLatin1(name) << id << QString::fromLatin1(text) << place;
    };
    // The rectangle is x, y, width and height in dialog units, not pixels. The id is 0 for
    // controls that have none of their own: an unset property also reads as 0.
    row("outputGroupBox", 1074, "Select directory path to save output files", {9, 54, 395, 36});
    row("outputPathEdit", 1048, "", {15, 68, 357, 14});
    row("browseButton", 1049, "...", {378, 67, 18, 16});
    row("selectDateRangeCheckBox", 1002, "Select Date Range", {6, 93, 75, 10});
    row("dateGroupBox", 1113, "", {9, 95, 395, 160});
    row("predefinedRadio", 1125, "Predefined time period", {16, 107, 88, 10});
    row("periodCombo", 1073, "All Time", {25, 121, 243, 41});
    row("manualRadio", 1126, "Define time period manually", {16, 140, 104, 10});
    row("manualGroupBox", 0, "", {28, 142, 334, 107});
    row("startDateLabel", 0, "Start date :", {34, 157, 38, 8});
    row("startDateEdit", 1122, "", {77, 154, 85, 15});
    row("endDateLabel", 0, "End date :", {170, 157, 34, 8});
    row("endDateEdit", 1123, "", {209, 154, 85, 15});
    row("rangeList", 1059, "", {35, 173, 265, 72});
    row("addButton", 1060, "Add", {305, 177, 45, 16});
    row("removeButton", 1061, "Remove", {305, 196, 45, 16});
    row("statusLabel", 1065, "", {12, 262, 349, 16});
    row("progressBar", 1032, "", {6, 282, 347, 10});
    row("stopButton", 1051, "Stop", {358, 278, 50, 16});
    row("backButton", 1003, "<<Back", {228, 297, 50, 16});
    row("convertButton", 1001, "Convert Files>>", {283, 297, 70, 16});
    row("closeButton", 2, "Close", {358, 297, 50, 16});
    row("helpButton", 1021, "Help", {5, 297, 50, 16});
    row("minimizeButton", 1023, "", {377, 0, 18, 14});
    row("captionCloseButton", 1024, "", {395, 0, 18, 14});
    row("bannerLabel", 0, "", {0, 0, 413, 49});
}

// Checks the id and the rectangle in dialog units as stored on the control, then the pixels worked
// out from the page's font, then the text. Three kinds of control are compared loosely or strictly
// by the branches below; the rest must match to the pixel.
void OptionsPageTest::formHoldsEveryControlAtItsPlace() {
    QFETCH(QString, name);
    QFETCH(int, id);
    QFETCH(QString, text);
    QFETCH(QRect, place);
    const QWidget* control = m_page->findChild<QWidget*>(name);
    QVERIFY(control);
    QCOMPARE(control->property("controlId").toInt(), id);
    QCOMPARE(control->property("dlu").toRect(), place);
    // The place in pixels follows the dialog font; a drop-down list's template height counts its
    // open list, so only its top, left and width are the template's.
    const QRect pixels = tarnwick::chrome::toPixels(place, tarnwick::chrome::baseUnits(m_page->font()));
    if (name == QLatin1String("periodCombo")) {
        QCOMPARE(control->geometry().topLeft(), pixels.topLeft());
        QCOMPARE(control->width(), pixels.width());
        // The closed box has to be lower than the template height of 41 units, which would
        // otherwise cover the controls beneath it.
        QVERIFY(control->height() < pixels.height());
    } else if (qobject_cast<const QCheckBox*>(control) || qobject_cast<const QRadioButton*>(control) ||
               name.endsWith(QLatin1String("DateLabel"))) {
        // A text that the desktop's face makes wider than the template's place widens it.
        QCOMPARE(control->geometry().topLeft(), pixels.topLeft());
        QCOMPARE(control->height(), pixels.height());
        QVERIFY(control->width() >= pixels.width());
        QVERIFY(control->width() >= control->sizeHint().width() || name.endsWith(QLatin1String("DateLabel")));
    } else {
        QCOMPARE(control->geometry(), pixels);
    }
    // The text is read according to the type of control: check boxes, radio buttons and push
    // buttons share QAbstractButton. Edits, tables, date fields and the bar have no branch, so the
    // empty text in their rows is not compared.
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        QCOMPARE(button->text(), text);
    else if (const auto* group = qobject_cast<const QGroupBox*>(control))
        QCOMPARE(group->title(), text);
    else if (const auto* combo = qobject_cast<const QComboBox*>(control))
        QCOMPARE(combo->currentText(), text);
    else if (const auto* label = qobject_cast<const QLabel*>(control);
             label && name != QLatin1String("bannerLabel"))
        QCOMPARE(label->text(), text);
    QCOMPARE(m_page->size(),
             tarnwick::chrome::toPixels(QSize(414, 317), tarnwick::chrome::baseUnits(m_page->font())));
}

// The state before the user does anything. Manual mode is already selected, yet the date controls
// are greyed out because the date box is not checked, and the application has neither ranges nor
// an output path.
void OptionsPageTest::initialState() {
    QCOMPARE(m_page->windowTitle(), kTitle);
    QVERIFY(m_page->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(PathEdit()->text().isEmpty());
    QVERIFY(PathEdit()->isEnabled());
    for (const char* name : {"browseButton", "convertButton", "backButton", "closeButton", "helpButton"})
        QVERIFY2(Button(name)->isEnabled(), name);
    QVERIFY(!Box()->isChecked());
    QVERIFY(Box()->isEnabled());
    QVERIFY(Manual()->isChecked());
    QVERIFY(!Predefined()->isChecked());
    // Each radio button is a group of its own: checking one never unchecks the other by itself.
    QVERIFY(!Manual()->autoExclusive());
    QVERIFY(!Predefined()->autoExclusive());
    for (QWidget* control : DateControls())
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));

    QStringList periods;
    for (int i = 0; i < Periods()->count(); ++i)
        periods << Periods()->itemText(i);
    QStringList expected;
    // A string_view need not end in a zero, so its length is passed along.
    for (std::string_view text : filter::kPredefinedPeriods)
        expected << QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    QCOMPARE(periods, expected);
    QCOMPARE(Periods()->currentIndex(), 0);

    QCOMPARE(Ranges()->columnCount(), 2);
    QCOMPARE(Ranges()->horizontalHeaderItem(0)->text(), QStringLiteral("Start Date Time"));
    QCOMPARE(Ranges()->horizontalHeaderItem(1)->text(), QStringLiteral("End Date Time"));
    QCOMPARE(Ranges()->columnWidth(0), 200);
    QCOMPARE(Ranges()->columnWidth(1), 200);
    QCOMPARE(Ranges()->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(Ranges()->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(Ranges()->showGrid());
    QVERIFY(!Ranges()->wordWrap()); // a list view's row is one line
    QCOMPARE(Ranges()->rowCount(), 0);

    QCOMPARE(StartPicker()->date(), QDate::currentDate());
    QCOMPARE(EndPicker()->date(), QDate::currentDate());
    // The pickers show a date without hours, although the ranges made from them also carry a time
    // of day, as the case on adding ranges shows.
    QVERIFY(!StartPicker()->displayFormat().contains(QLatin1Char('h'), Qt::CaseInsensitive));

    QVERIFY(!Button("stopButton")->isVisible());
    QVERIFY(!Control<QProgressBar>("progressBar")->isVisible());
    QCOMPARE(Control<QProgressBar>("progressBar")->value(), 0);
    QVERIFY(Control<QLabel>("statusLabel")->text().isEmpty());
    QCOMPARE(Button("stopButton")->toolTip(), QStringLiteral("Stop adding the file(s) in the list..."));
    QCOMPARE(Button("closeButton")->toolTip(), QStringLiteral("Close the application"));
    QCOMPARE(m_app->m_dateRanges.Count(), 0u);
    // The path stays empty until Convert accepts the folder in the edit, so typing or browsing
    // alone does not set it.
    QVERIFY(m_page->DesPath().empty());
    QVERIFY(ShownTexts().isEmpty());
}

void OptionsPageTest::selectDateRangeEntersManualModeAndUncheckingKeepsEverything() {
    Click(Predefined()); // disabled: no effect
    QVERIFY(Manual()->isChecked());

    Click(Box());
    QVERIFY(Box()->isChecked());
    QVERIFY(Manual()->isChecked());
    QVERIFY(!Predefined()->isChecked());
    // Two truth values are compared: in manual mode each date control must be enabled except the
    // list of periods, which must not be. An error in either direction fails and names the
    // control.
    for (QWidget* control : DateControls())
        QVERIFY2(control->isEnabled() == (control != Periods()), qPrintable(control->objectName()));

    AddRange(0, 2);
    // The ranges 0 to 2 and 1 to 3 overlap and are both kept, which gives the two rows whose fate
    // is followed through unchecking and checking again.
    AddRange(1, 3);
    QCOMPARE(Ranges()->rowCount(), 2);
    Click(Box()); // unchecked: greyed out, nothing else changes
    for (QWidget* control : DateControls())
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    QVERIFY(Manual()->isChecked());
    QCOMPARE(Ranges()->rowCount(), 2);
    QCOMPARE(m_app->m_dateRanges.Count(), 2u);

    Click(Box()); // checking again always enters manual mode afresh
    QCOMPARE(Ranges()->rowCount(), 0);
    QCOMPARE(m_app->m_dateRanges.Count(), 0u);
    QVERIFY(ShownTexts().isEmpty());
}

// Choosing a period and entering ranges exclude each other: going to either mode empties the list
// and the application's set together, and just the controls of the chosen mode stay enabled.
void OptionsPageTest::predefinedModeSwitchesControlsAndEmptiesRanges() {
    Click(Box());
    AddRange(0, 1);
    Click(Predefined());
    QVERIFY(Predefined()->isChecked());
    QVERIFY(!Manual()->isChecked());
    QVERIFY(Periods()->isEnabled());
    // The casts bring the controls to one pointer type, which the braced list in a range loop
    // needs.
    for (QWidget* control : {static_cast<QWidget*>(StartPicker()), static_cast<QWidget*>(EndPicker()),
                             static_cast<QWidget*>(Ranges()), static_cast<QWidget*>(Button("addButton")),
                             static_cast<QWidget*>(Button("removeButton"))})
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    QCOMPARE(Ranges()->rowCount(), 0);
    QCOMPARE(m_app->m_dateRanges.Count(), 0u);

    // The period selection survives a click on the predefined button, not one on the manual one.
    Periods()->setCurrentIndex(4);
    Click(Predefined());
    QVERIFY(Predefined()->isChecked()); // a second click leaves it checked
    QCOMPARE(Periods()->currentIndex(), 4);
    Click(Manual());
    QVERIFY(Manual()->isChecked());
    QVERIFY(!Predefined()->isChecked());
    QCOMPARE(Periods()->currentIndex(), 0);
    QVERIFY(!Periods()->isEnabled());
    QCOMPARE(Ranges()->rowCount(), 0);
}

void OptionsPageTest::addRefusesReversedAndDuplicateRanges() {
    Click(Box());
    AddRange(0, 0); // the same day: both pickers hold the same time of day
    // Tomorrow to today is reversed, while the range before it has equal bounds; both give the
    // same message and neither adds a row.
    AddRange(1, 0);
    QCOMPARE(ShownTexts(), QStringList({kReversed, kReversed}));
    QCOMPARE(Ranges()->rowCount(), 0);

    AddRange(-3, 2);
    AddRange(-3, 2);
    QCOMPARE(ShownTexts(), QStringList({kDuplicate}));
    // Only an identical pair of bounds counts as a duplicate. A range of -2 to 1 lies within -3 to
    // 2 and is still added, to the list and to the set.
    AddRange(-2, 1); // inside the first: kept
    QCOMPARE(Ranges()->rowCount(), 2);
    QCOMPARE(m_app->m_dateRanges.Count(), 2u);

    // Rows show the display texts; the set keeps the pickers' time of day on both bounds.
    const filter::DateRange& first = m_app->m_dateRanges.Ranges()[0];
    QCOMPARE(Ranges()->item(0, 0)->text(), QString::fromStdString(filter::DisplayText(first.start)));
    QCOMPARE(Ranges()->item(0, 1)->text(), QString::fromStdString(filter::DisplayText(first.end)));
    const QDate start = QDate::currentDate().addDays(-3);
    QCOMPARE(QDate(first.start.Year(), first.start.Month(), first.start.Day()), start);
    // The time of day is compared in seconds since midnight, 10:30:05 being 37805. Equal values
    // show that both bounds carry the same time, so a range of n days is exactly n times 24 hours
    // on the calendar.
    QCOMPARE(first.start.Hour() * 3600 + first.start.Minute() * 60 + first.start.Second(),
             first.end.Hour() * 3600 + first.end.Minute() * 60 + first.end.Second());
    for (const MessageBox::Shown& shown : MessageBox::takeShown())
        QCOMPARE(shown.caption, kTitle);
}

// Remove works from a mark set by clicking a row, not from the selection. The case walks through
// its states: no rows, rows without a mark, a mark that outlives the selection, and no mark again
// after the removal.
void OptionsPageTest::removeTakesTheSelectionMark() {
    Click(Box());
    Click(Button("removeButton"));
    AddRange(0, 1);
    AddRange(0, 2);
    AddRange(0, 3);
    Click(Button("removeButton")); // rows, but none ever selected
    QCOMPARE(ShownTexts(), QStringList({QStringLiteral("No item is present in the list to remove."),
                                        QStringLiteral("Please select item in the list to remove.")}));

    const QString third = Ranges()->item(2, 1)->text();
    // The click goes to the viewport, which holds the rows and receives their mouse events, at the
    // middle of row 1. That sets the mark as a user would.
    QTest::mouseClick(Ranges()->viewport(), Qt::LeftButton, {},
                      Ranges()->visualItemRect(Ranges()->item(1, 0)).center());
    Ranges()->clearSelection(); // the mark outlives the selection
    Click(Button("removeButton"));
    QCOMPARE(ShownTexts(), QStringList());
    QCOMPARE(Ranges()->rowCount(), 2);
    // With the middle row gone, the third range must have moved to row 1 in the list and to index
    // 1 in the set. The two are matched by position, so a removal from one alone would make later
    // removals hit the wrong range.
    QCOMPARE(Ranges()->item(1, 1)->text(), third);
    QCOMPARE(m_app->m_dateRanges.Count(), 2u);
    QCOMPARE(QString::fromStdString(filter::DisplayText(m_app->m_dateRanges.Ranges()[1].end)), third);

    Click(Button("removeButton")); // the removed row's mark is gone with it
    QCOMPARE(ShownTexts(), QStringList({QStringLiteral("Please select item in the list to remove.")}));
}

// Manual mode is already on after checking the box, and a click on it still starts afresh: the
// handler acts on the click, not on a change of state.
void OptionsPageTest::manualModeClickEmptiesListAndSet() {
    Click(Box());
    AddRange(0, 1);
    AddRange(0, 2);
    Click(Manual());
    QVERIFY(Manual()->isChecked());
    QCOMPARE(Ranges()->rowCount(), 0);
    QCOMPARE(m_app->m_dateRanges.Count(), 0u);
}

// Anything but an existing folder must leave the edit at the text before. Blanks around the answer
// are trimmed, so the edit receives the plain path.
void OptionsPageTest::browsePutsOnlyAnExistingFolderIntoTheEdit_data() {
    QTest::addColumn<QString>("answer"); // %1 stands for a folder that exists
    QTest::addColumn<QString>("expected");
    QTest::newRow("folder") << "%1"
                            << "%1";
    QTest::newRow("blanks around it") << "  %1\t"
                                      << "%1";
    QTest::newRow("cancelled") << ""
                               << "before";
    QTest::newRow("a file") << "%1/file.txt"
                            << "before";
    QTest::newRow("missing") << "%1/missing"
                             << "before";
}

void OptionsPageTest::browsePutsOnlyAnExistingFolderIntoTheEdit() {
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    std::ofstream(dir.filePath(QStringLiteral("file.txt")).toStdString()) << "x";
    PathEdit()->setText(QStringLiteral("before"));
    // A copy is made because replace changes the string in place. The folder's name is known only
    // now, hence the %1 in the rows.
    FileDialog::setNextDirectory(QString(answer).replace(QStringLiteral("%1"), dir.path()));
    Click(Button("browseButton"));
    QCOMPARE(FileDialog::takeAskedCount(), 1);
    QCOMPARE(PathEdit()->text(), QString(expected).replace(QStringLiteral("%1"), dir.path()));
}

// The refusal comes before the folder dialog, so no dialog is counted. Its box carries the
// application's name as caption, unlike the title used by the close question.
void OptionsPageTest::browseRefusesWhileRunning() {
    m_app->m_running = 1;
    Click(Button("browseButton"));
    m_app->m_running = 0;
    const QList<MessageBox::Shown> shown = MessageBox::takeShown();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, QStringLiteral("Please wait while email converting process is in progress."));
    QCOMPARE(shown[0].caption, CVelkoraTarnwickApp::AppName());
    QCOMPARE(FileDialog::takeAskedCount(), 0);
}

void OptionsPageTest::backShowsTheFilePageAndDestroysThePage() {
    m_app->m_running = 1;
    Click(Button("backButton"));
    QCOMPARE(ShownTexts(), QStringList({kWaitRunning}));
    QVERIFY(m_page->isVisible());
    QVERIFY(!m_filePage->isVisible());

    m_app->m_running = 0;
    Click(Box());
    AddRange(0, 1);
    // A QPointer turns null when its object is destroyed, so the end of the page can be watched
    // although m_page would still hold the old address.
    const QPointer<CVelkoraDesPathDlg> page = m_page;
    Click(Button("backButton"));
    QVERIFY(m_filePage->isVisible());
    // The page is still inside its own click handler when it goes back, so it is destroyed from
    // the event loop later on; the check therefore has to wait.
    QTRY_VERIFY(page.isNull());
    // Going back clears nothing; the next page's initialisation does.
    QCOMPARE(m_app->m_dateRanges.Count(), 1u);
    // The new page also restores m_page, which cleanup deletes. Making it empties the set, so
    // ranges of an earlier visit do not reach the next run without a row to show them.
    m_page = new CVelkoraDesPathDlg(*m_app, m_filePage.get());
    QCOMPARE(m_app->m_dateRanges.Count(), 0u);
}

void OptionsPageTest::closeAsksAndRefusesWhileRunning() {
    m_app->m_running = 1;
    Click(Button("closeButton"));
    QCOMPARE(ShownTexts(),
             QStringList({QStringLiteral("Please stop the running process to close the application.")}));
    m_app->m_running = 0;

    MessageBox::setNextAnswer(MessageBox::No);
    Click(Button("closeButton"));
    QCOMPARE(m_quits, 0);
    MessageBox::setNextAnswer(MessageBox::Yes);
    // Both close buttons and the window's own close must lead to the same question. The two
    // answers differ so that the count of quits shows which of them ended the program: none after
    // No, one after Yes.
    Click(Control<QAbstractButton>("captionCloseButton")); // the caption's close button asks alike
    QCOMPARE(m_quits, 1);
    const QList<MessageBox::Shown> shown = MessageBox::takeShown();
    QCOMPARE(shown.size(), 2);
    for (const MessageBox::Shown& box : shown) {
        QCOMPARE(box.text, QStringLiteral("Do you want to close the application?"));
        QCOMPARE(box.icon, MessageBox::Icon::Question);
        QCOMPARE(box.caption, kTitle);
    }

    // A system close request goes to the same handler and never just hides the page.
    MessageBox::setNextAnswer(MessageBox::No);
    m_page->close();
    QVERIFY(m_page->isVisible());
    QCOMPARE(ShownTexts(), QStringList({QStringLiteral("Do you want to close the application?")}));
}

// By default a QDialog presses its default button on Enter and closes on Escape. Here neither may
// start a run or leave the page, wherever the focus is: in the edit, on two of the buttons or on
// the page itself.
void OptionsPageTest::enterAndEscapeDoNothing() {
    for (QWidget* target : {static_cast<QWidget*>(PathEdit()), static_cast<QWidget*>(Button("closeButton")),
                            static_cast<QWidget*>(Button("convertButton")), static_cast<QWidget*>(m_page)}) {
        target->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(target, key);
    }
    QVERIFY(m_page->isVisible());
    QVERIFY(ShownTexts().isEmpty());
    QCOMPARE(m_page->RunsStarted(), 0);
}

void OptionsPageTest::convertRefusesAnUnusablePath_data() {
    QTest::addColumn<QString>("path"); // %1 stands for a folder that exists
    QTest::newRow("empty") << "";
    QTest::newRow("missing") << "%1/missing";
    QTest::newRow("a file") << "%1/file.txt";
    // Convert takes the path as it is written, whereas Browse trims its answer; a blank in front
    // thus makes the path invalid.
    QTest::newRow("blank before a folder") << " %1";
}

void OptionsPageTest::convertRefusesAnUnusablePath() {
    QFETCH(QString, path);
    QTemporaryDir dir;
    std::ofstream(dir.filePath(QStringLiteral("file.txt")).toStdString()) << "x";
    PathEdit()->setText(QString(path).replace(QStringLiteral("%1"), dir.path()));
    Click(Button("convertButton"));
    QCOMPARE(ShownTexts(), QStringList({kInvalidPath}));
    // A refused path must leave nothing behind: no stored output path, no running flag and no run
    // counted.
    QVERIFY(m_page->DesPath().empty());
    QCOMPARE(m_app->m_running.load(), 0);
    QCOMPARE(m_page->RunsStarted(), 0);
}

void OptionsPageTest::stopAsksOnlyWhileRunning() {
    // The button is hidden while nothing runs, so it is shown by hand to let the click reach the
    // handler. With the flag at 0 the handler must ask nothing.
    Button("stopButton")->show();
    Click(Button("stopButton"));
    QVERIFY(MessageBox::takeShown().isEmpty());

    m_app->m_running = 1;
    MessageBox::setNextAnswer(MessageBox::No);
    Click(Button("stopButton"));
    QCOMPARE(m_app->m_running.load(), 1);
    MessageBox::setNextAnswer(MessageBox::Yes);
    Click(Button("stopButton"));
    // Stopping means no more than setting the flag to 0: the worker watches it and ends by itself.
    // Answering No leaves it at 1.
    QCOMPARE(m_app->m_running.load(), 0);
    const QList<MessageBox::Shown> shown = MessageBox::takeShown();
    QCOMPARE(shown.size(), 2);
    for (const MessageBox::Shown& box : shown) {
        QCOMPARE(box.text, QStringLiteral("Are you sure to stop the conversion of files?"));
        QCOMPARE(box.icon, MessageBox::Icon::Information);
        QCOMPARE(box.caption, CVelkoraTarnwickApp::AppName());
    }
}

void OptionsPageTest::timerMovesTheBarByTheAnimationRule() {
    using Range = std::pair<int64_t, int64_t>;
    // The default range: up by one per tick to its end, then it stays.
    for (int i = 0; i < 105; ++i)
        m_page->OnProgressTimer();
    // The loop ticks 105 times over a range of 100, so the last five ticks must have left the bar
    // at its end.
    QCOMPARE(m_page->ProgressPos(), 100);
    QCOMPARE(m_page->ProgressRange(), Range(0, 100));

    // A range ending above 1000 moves up to 1000 and then wraps to 0 with the range 0 to 1000.
    m_page->SetProgressRange(0, 5000);
    m_page->SetProgressPos(999);
    m_page->OnProgressTimer();
    QCOMPARE(m_page->ProgressPos(), 1000);
    // Traced over two ticks: 999 goes to 1000, and from 1000 the bar goes back to 0 while its
    // range of 0 to 5000 shrinks to 0 to 1000. The range kept by the page and the one of the
    // widget must both follow.
    m_page->OnProgressTimer();
    QCOMPARE(m_page->ProgressPos(), 0);
    QCOMPARE(m_page->ProgressRange(), Range(0, 1000));
    QCOMPARE(Control<QProgressBar>("progressBar")->maximum(), 1000);
    QCOMPARE(Control<QProgressBar>("progressBar")->value(), 0);

    // Above 1000 the timer leaves the bar alone; an empty range shows an empty bar.
    m_page->SetProgressRange(0, 5000);
    m_page->SetProgressPos(4000);
    m_page->OnProgressTimer();
    QCOMPARE(m_page->ProgressPos(), 4000);
    m_page->SetProgressRange(0, 0);
    m_page->OnProgressTimer();
    QCOMPARE(m_page->ProgressPos(), 0);
    QCOMPARE(Control<QProgressBar>("progressBar")->value(), 0);
    // QProgressBar shows a moving busy bar when its minimum and maximum are both 0, so the page
    // has to give the widget another range when its own is empty.
    QVERIFY(Control<QProgressBar>("progressBar")->maximum() > 0); // not a busy indicator

    m_page->StartProgressTimer();
    QVERIFY(m_page->ProgressTimerActive());
    m_page->StopProgressTimer();
    QVERIFY(!m_page->ProgressTimerActive());
}

void OptionsPageTest::runUpdatesLockAndUnlockThePage_data() {
    QTest::addColumn<bool>("boxChecked");
    QTest::addColumn<bool>("predefined");
    QTest::newRow("box unchecked") << false << false;
    QTest::newRow("manual mode") << true << false;
    QTest::newRow("predefined mode") << true << true;
}

void OptionsPageTest::runUpdatesLockAndUnlockThePage() {
    QFETCH(bool, boxChecked);
    QFETCH(bool, predefined);
    if (boxChecked)
        Click(Box());
    if (predefined)
        Click(Predefined());
    // The run is imitated: the flag is set by hand and the two update methods are called directly,
    // as no worker takes part. This shows the locking alone, for each mode of the date controls.
    m_app->m_running = 1;
    m_page->RunStartUpdate();
    QVERIFY(Button("stopButton")->isVisible());
    QVERIFY(Control<QProgressBar>("progressBar")->isVisible());
    QVERIFY(!PathEdit()->isEnabled());
    QVERIFY(!Box()->isEnabled());
    QCOMPARE(Box()->isChecked(), boxChecked);
    for (QWidget* control : DateControls())
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    for (const char* name : {"browseButton", "convertButton", "backButton", "closeButton"})
        QVERIFY2(Button(name)->isEnabled(), name); // they refuse instead

    m_page->RunEndUpdate();
    // RunEndUpdate itself lowers the flag that was raised above, so the page accepts the next
    // click on Convert as soon as it looks idle.
    QCOMPARE(m_app->m_running.load(), 0);
    QVERIFY(!Button("stopButton")->isVisible());
    QVERIFY(!Control<QProgressBar>("progressBar")->isVisible());
    QVERIFY(PathEdit()->isEnabled());
    QVERIFY(Box()->isEnabled());
    QCOMPARE(Predefined()->isChecked(), predefined);
    // With the box checked every date control comes back, whichever mode is selected.
    for (QWidget* control : DateControls())
        QVERIFY2(control->isEnabled() == boxChecked, qPrintable(control->objectName()));
    QVERIFY(ShownTexts().isEmpty());
}

void OptionsPageTest::workerCallsRunOnTheGuiThreadWhileTheWorkerWaits() {
    std::atomic<bool> returned{false};
    bool sawWorkerWaiting = false;
    bool onGuiThread = false;
    // The callback runs while the box is open. It notes which thread it is on and whether the
    // worker has got past ShowMessage; as returned is set only after that call, it must still be
    // false here.
    MessageBox::setNextAnswer(MessageBox::Ok, false, [&] {
        onGuiThread = QThread::currentThread() == m_page->thread();
        sawWorkerWaiting = !returned;
    });
    std::thread worker([&] {
        m_page->SetStatusText("C:\\Mail\\archive.pst File is processing.\r\n ");
        m_page->SetProgressRange(0, 4);
        m_page->SetProgressPos(3);
        m_page->ShowMessage("Conversion of selected pst files has been completed.");
        returned = true;
    });
    // The event loop has to run before the join: the worker's calls are carried out by this
    // thread, so joining first would leave each waiting for the other.
    QTRY_VERIFY(returned);
    worker.join();
    QVERIFY(onGuiThread);
    QVERIFY(sawWorkerWaiting);
    QCOMPARE(ShownTexts(),
             QStringList({QStringLiteral("Conversion of selected pst files has been completed.")}));
    // StatusText keeps the text as given, line end and all, and that is what the log texts use as
    // well. The label shows a tidied copy without the carriage return.
    QCOMPARE(m_page->StatusText(), QStringLiteral("C:\\Mail\\archive.pst File is processing.\r\n "));
    QVERIFY(!Control<QLabel>("statusLabel")->text().contains(QLatin1Char('\r')));
    QCOMPARE(Control<QProgressBar>("progressBar")->value(), 3);
    QCOMPARE(Control<QProgressBar>("progressBar")->maximum(), 4);
}

// The whole way from the button to the files: the flag and path set at the click, a refused second
// click, the files and their names, the log lines, and a second run into the same folder.
void OptionsPageTest::convertsAStoreFromThePage() {
    RunFolder run;
    PrepareRun(run);
    Click(Button("convertButton"));
    // The flag is up as soon as the click returns, before the event loop has served the worker,
    // which is why the second click is refused and does not start another run.
    QCOMPARE(m_app->m_running.load(), 1);
    // The page adds the separator that PrepareRun left out of the edit; the paths in the log are
    // built on the stored form.
    QCOMPARE(QString::fromStdString(m_page->DesPath()), run.out() + QLatin1Char('/'));
    Click(Button("convertButton")); // a second click while the first run goes on
    QCOMPARE(FinishRun(), QStringList({kWaitRunning, kCompletedAll}));
    QCOMPARE(m_page->RunsStarted(), 1);
    VerifyIdle();

    QStringList expected = ExpectedEmlFiles();
    expected.sort();
    QCOMPARE(EmlFilesUnder(run.out()), expected);
    const QString log = Log();
    const QString out = run.out() + QLatin1Char('/');
    // Looks for these texts anywhere in the log, without checking their order. Some of them end
    // with a blank after the line end, and the comparison is exact, so that blank belongs to the
    // expected text.
    for (const QString& text :
         {QStringLiteral("Conversion process start for pst file at: "),
          run.store() + QStringLiteral(" File is processing.\r\n "),
          out + QStringLiteral("archive.pst output directory created.\r\n "),
          QStringLiteral("Total number of emails in pst file: [5]\r\n"),
          QStringLiteral("Parsing folder Archive\r\n"), QStringLiteral("Parsing folder Archive\\Inbox\r\n"),
          QStringLiteral("Parsing folder Archive\\Sent Items\r\n"),
          out + ExpectedEmlFiles()[0] + QStringLiteral(" is saving.\r\n"),
          run.store() + QStringLiteral(" File Processing completed.\r\n "),
          QStringLiteral("Conversion of pst files completed.\r\n")})
        QVERIFY2(log.contains(text), qPrintable(text));
    QCOMPARE(m_page->StatusText(), run.store() + QStringLiteral(" File Processing completed.\r\n "));

    // The same page runs again with what it kept; the taken directory name gets a number.
    Click(Button("convertButton"));
    QCOMPARE(FinishRun(), QStringList({kCompletedAll}));
    QCOMPARE(m_page->RunsStarted(), 2);
    // The first run has taken archive.pst, so the second writes to 0archive.pst next to it and
    // leaves the earlier files as they are.
    QVERIFY(QFileInfo(run.out() + QStringLiteral("/0archive.pst/Archive/Inbox")).isDir());
}

void OptionsPageTest::pageIsLockedDuringTheRunAndRefusesEverything() {
    RunFolder run;
    PrepareRun(run);
    Click(Box());
    bool checked = false;
    // The worker waits while the status line's slots run, so the page is caught mid-run here.
    connect(m_page, &CVelkoraDesPathDlg::statusChanged, this, [&](const QString& text) {
        // The status changes many times in a run, so the slot acts on the first folder text and
        // then no more. The flag is raised before the clicks, as those open boxes and could bring
        // the slot in again.
        if (checked || !text.startsWith(QStringLiteral("Processing folder: ")))
            return;
        checked = true;
        QVERIFY(Button("stopButton")->isVisible());
        QVERIFY(Control<QProgressBar>("progressBar")->isVisible());
        QVERIFY(!PathEdit()->isEnabled());
        QVERIFY(!Box()->isEnabled());
        for (QWidget* control : DateControls())
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        // Clears the record so that the four boxes below are just the answers to the four clicks,
        // in the order of the clicks.
        MessageBox::takeShown();
        Click(Button("convertButton"));
        Click(Button("backButton"));
        Click(Button("closeButton"));
        Click(Button("browseButton"));
        const QList<MessageBox::Shown> shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), 4);
        QCOMPARE(shown[0].text, kWaitRunning);
        QCOMPARE(shown[1].text, kWaitRunning);
        QCOMPARE(shown[2].text, QStringLiteral("Please stop the running process to close the application."));
        QCOMPARE(shown[3].text, QStringLiteral("Please wait while email converting process is in progress."));
        QVERIFY(m_page->isVisible());
    });
    Click(Button("convertButton"));
    // The slot has taken its own boxes already, so the completion message is the only one left,
    // and its full figures show that the refused clicks did not disturb the run.
    QCOMPARE(FinishRun(), QStringList({kCompletedAll}));
    QVERIFY(checked);
    QCOMPARE(m_quits, 0);
    QCOMPARE(FileDialog::takeAskedCount(), 0);
    VerifyIdle();
    for (QWidget* control : DateControls()) // the box was checked: all eight come back
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
}

void OptionsPageTest::stopAnsweredNoLetsTheRunGoOn() {
    RunFolder run;
    PrepareRun(run);
    bool asked = false;
    connect(m_page, &CVelkoraDesPathDlg::statusChanged, this, [&](const QString& text) {
        if (asked || !text.startsWith(QStringLiteral("Processing folder: ")))
            return;
        asked = true;
        // The answer is queued inside the slot, right before the click that opens the question.
        // Queued earlier, it might be taken by some other box of the run.
        MessageBox::setNextAnswer(MessageBox::No);
        Click(Button("stopButton"));
        QCOMPARE(m_app->m_running.load(), 1);
    });
    Click(Button("convertButton"));
    QCOMPARE(FinishRun(),
             QStringList({QStringLiteral("Are you sure to stop the conversion of files?"), kCompletedAll}));
    QVERIFY(asked);
    QCOMPARE(EmlFilesUnder(run.out()).size(), ExpectedEmlFiles().size());
}

void OptionsPageTest::stopAnsweredYesEndsTheRunEarly() {
    RunFolder run;
    PrepareRun(run);
    bool asked = false;
    connect(m_page, &CVelkoraDesPathDlg::statusChanged, this, [&](const QString& text) {
        if (asked || !text.startsWith(QStringLiteral("Processing folder: ")))
            return;
        asked = true;
        MessageBox::setNextAnswer(MessageBox::Yes);
        Click(Button("stopButton"));
        QCOMPARE(m_app->m_running.load(), 0);
    });
    Click(Button("convertButton"));
    // One mail was saved and three were counted: the stop came at the first folder with mails, the
    // Inbox, so the two in Sent Items do not appear in the figures.
    QCOMPARE(FinishRun(), QStringList({QStringLiteral("Are you sure to stop the conversion of files?"),
                                       Completed(1, 3, 0,
                                                 QStringLiteral("\nThe conversion was stopped before the "
                                                                "end; 1 item was saved."))}));
    QVERIFY(asked);
    // The item in hand is finished; nothing after it is started.
    QCOMPARE(EmlFilesUnder(run.out()), QStringList({ExpectedEmlFiles()[0]}));
    VerifyIdle();
    const QString log = Log();
    // A stopped run closes its store and its log in the normal way, with the same last lines as a
    // full run.
    QVERIFY(log.contains(run.store() + QStringLiteral(" File Processing completed.\r\n ")));
    QVERIFY(log.contains(QStringLiteral("Conversion of pst files completed.\r\n")));
}

// Three runs on one page show that the mode and the ranges decide what is filtered, and that the
// date box only greys out the controls. In each run the box is unchecked again before Convert is
// pressed.
void OptionsPageTest::dateFilterFollowsTheModeEvenWithTheBoxUnchecked() {
    RunFolder run;
    PrepareRun(run);
    // Manual ranges entered, then the box unchecked: the run still keeps to them (none of the
    // fixture's mails lies in the last week).
    Click(Box());
    AddRange(-7, 0);
    Click(Box());
    Click(Button("convertButton"));
    // All five mails are counted and all five filtered out, so none is saved and no file is
    // written.
    QCOMPARE(FinishRun(), QStringList({Completed(0, 5, 5)}));
    QVERIFY(EmlFilesUnder(run.out()).isEmpty());
    QCOMPARE(m_app->m_dateRanges.Count(), 1u);

    // Predefined mode left checked under an unchecked box: the period is built at the click.
    Click(Box());
    Click(Predefined());
    Periods()->setCurrentIndex(8); // last year: none of the fixture's mails
    Click(Box());
    Click(Button("convertButton"));
    QCOMPARE(FinishRun(), QStringList({Completed(0, 5, 5)}));
    QCOMPARE(m_app->m_dateRanges.Count(), 1u);
    // The set now holds one range, built from the period, in place of the manual one: entering
    // predefined mode had emptied the set. Its start must fall in the previous calendar year.
    QCOMPARE(m_app->m_dateRanges.Ranges()[0].start.Year(), QDate::currentDate().year() - 1);
    QVERIFY(EmlFilesUnder(run.out()).isEmpty());

    // "All Time" leaves the set empty, and every mail is written.
    Click(Box());
    Click(Predefined());
    Click(Box());
    QCOMPARE(Periods()->currentIndex(), 0);
    Click(Button("convertButton"));
    QCOMPARE(FinishRun(), QStringList({kCompletedAll}));
    // An empty set means no filter at all, not a filter that lets nothing through.
    QCOMPARE(m_app->m_dateRanges.Count(), 0u);
    QCOMPARE(EmlFilesUnder(run.out()).size(), ExpectedEmlFiles().size());
}

void OptionsPageTest::sessionFailureReachesTheUserAndLeavesThePageIdle() {
    RunFolder run;
    PrepareRun(run);
    // A factory that gives no session makes the run fail at its very beginning, before the page is
    // locked.
    m_page->SetSessionFactory([] { return std::unique_ptr<mailstore::Session>(); });
    bool locked = false;
    // A status text would be the first sign of a started run. The slot notes whether one arrives,
    // and none may.
    connect(m_page, &CVelkoraDesPathDlg::statusChanged, this, [&] { locked = true; });
    Click(Button("convertButton"));
    const QStringList shown = FinishRun();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].startsWith(QStringLiteral("Saving process stopped,")));
    QVERIFY(!locked);
    VerifyIdle();
    QVERIFY(EmlFilesUnder(run.out()).isEmpty());
}

// Follows the two extra buttons of the completion message through four runs and a failed one:
// folder opened, nothing opened, folder that cannot be opened, log opened, and a failure message
// without the buttons.
void OptionsPageTest::completionOffersToOpenTheOutputFolder() {
    using tarnwick::chrome::Shell;
    RunFolder run;
    PrepareRun(run);
    const QUrl folder = QUrl::fromLocalFile(run.out() + QLatin1Char('/'));
    MessageBox::setNextAnswer(MessageBox::Action);
    Click(Button("convertButton"));
    FinishRun();
    // The folder is handed over as a file URL with the trailing separator. Taking the list empties
    // it, so the check after the next run sees just what that run opened.
    QCOMPARE(Shell::takeOpened(), QList<QUrl>{folder});

    // Closed with OK: nothing is opened. No file manager to be had: the user is told.
    Click(Button("convertButton"));
    QCOMPARE(FinishRun(), QStringList({kCompletedAll}));
    QCOMPARE(Shell::takeOpened(), QList<QUrl>());
    Shell::setLaunchSucceeds(false);
    MessageBox::setNextAnswer(MessageBox::Action);
    Click(Button("convertButton"));
    // Waits by itself instead of calling FinishRun, which would take the boxes and keep their
    // texts only; the labels and captions are needed below.
    if (!QTest::qWaitFor([this] { return m_page->WorkerEnded(); }, kRunTimeoutMs))
        QFAIL("the run did not end");
    const QList<MessageBox::Shown> shown = MessageBox::takeShown();
    QCOMPARE(shown.size(), 2);
    QCOMPARE(shown[0].text, kCompletedAll);
    QCOMPARE(shown[0].actionLabel, QStringLiteral("Open output folder"));
    QCOMPARE(shown[1].text, QStringLiteral("No program could be started to open %1.").arg(run.out() + '/'));
    QCOMPARE(shown[1].caption, kTitle);

    // The run log: written out whole before the viewer opens it, its last line included.
    QCOMPARE(shown[0].secondActionLabel, QStringLiteral("Open run log"));
    Shell::setLaunchSucceeds(true);
    Shell::takeOpened();
    MessageBox::setNextAnswer(MessageBox::SecondAction);
    Click(Button("convertButton"));
    FinishRun();
    const QString logPath = QString::fromStdString(m_app->m_logFile.Path().string());
    QCOMPARE(Shell::takeOpened(), QList<QUrl>{QUrl::fromLocalFile(logPath)});
    // The log is read here without being closed first, unlike in Log, so the last line can be
    // found only if the page has written it out.
    QVERIFY(ReadUtf16File(logPath).endsWith(QStringLiteral("Conversion of pst files completed.\r\n")));

    // A message of a run that never started offers nothing.
    m_page->SetSessionFactory([] { return std::unique_ptr<mailstore::Session>(); });
    Click(Button("convertButton"));
    if (!QTest::qWaitFor([this] { return m_page->WorkerEnded(); }, kRunTimeoutMs))
        QFAIL("the run did not end");
    const QList<MessageBox::Shown> failed = MessageBox::takeShown();
    QCOMPARE(failed.size(), 1);
    // Without a run there is no output to open, so both labels must be empty.
    QCOMPARE(failed[0].actionLabel, QString());
    QCOMPARE(failed[0].secondActionLabel, QString());
}

void OptionsPageTest::browseStartsWhereTheUserChoseLastElseTheDesktopElseHome() {
    QTemporaryDir home;
    // The old values are kept so that they can be put back; the variables belong to the whole
    // process and would otherwise point later cases at a folder that is gone.
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")).toUtf8()); // no user-dirs file
    // Browses with a cancelled dialog and gives the folder in which it would have started.
    // Cancelling keeps the call from changing what is remembered.
    const auto browse = [this] {
        FileDialog::setNextDirectory(QString());
        Click(Button("browseButton"));
        return FileDialog::lastStartDir();
    };
    const QString noDesktop = browse();
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("Desktop"))));
    const QString withDesktop = browse();
    QVERIFY(QDir().mkpath(home.filePath(QStringLiteral("out"))));
    FileDialog::setNextDirectory(home.filePath(QStringLiteral("out")));
    Click(Button("browseButton"));
    const QString remembered = browse();
    qputenv("HOME", oldHome);
    // qgetenv gives a null array for a variable that was not set, which differs from an empty one;
    // in that case it has to be removed again, not set to nothing. The results are compared after
    // this, because a failing comparison returns at once and would leave the variables changed.
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
    QCOMPARE(noDesktop, home.path());
    QCOMPARE(withDesktop, home.filePath(QStringLiteral("Desktop")));
    QCOMPARE(remembered, home.filePath(QStringLiteral("out")));

    // A folder typed in and converted to is remembered as well.
    RunFolder run;
    PrepareRun(run);
    Click(Button("convertButton"));
    FinishRun();
    FileDialog::setNextDirectory(QString());
    Click(Button("browseButton"));
    QCOMPARE(FileDialog::lastStartDir(), run.out());
}

void OptionsPageTest::calendarDropsDownAlignedRight() {
    Click(Box());
    for (QDateEdit* picker : {StartPicker(), EndPicker()}) {
        // The calendar sits in a popup window of its own, so its place is compared in screen
        // coordinates.
        QWidget* popup = picker->calendarWidget()->window();
        QVERIFY(popup != m_page);
        // A click on the drop-down arrow, as the user opens it.
        QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(picker->width() - 4, picker->height() / 2));
        QTRY_VERIFY(popup->isVisible());
        // QRect counts its right edge as the last pixel inside, so the picker's edge is its width
        // minus one: a picker 100 wide that starts at 0 ends at 99.
        QCOMPARE(popup->geometry().right(), picker->mapToGlobal(QPoint(picker->width() - 1, 0)).x());
        QVERIFY(popup->geometry().top() >= picker->mapToGlobal(QPoint(0, picker->height() - 1)).y());
        popup->hide();
    }
}

void OptionsPageTest::tabGoesThroughTheControlsInOrder() {
    Click(Box());
    QStringList order;
    QWidget* w = PathEdit();
    // Eighteen steps for seventeen controls, the last being the first again. The list of periods
    // is missing because it is disabled in manual mode, and Stop because it is hidden.
    for (int i = 0; i < 18; ++i) {
        order << w->objectName();
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(m_page) || !w->isEnabled() ||
               w->objectName().startsWith(QLatin1String("qt_"))); // a control's own inner parts
    }
    QCOMPARE(order, QStringList({"outputPathEdit", "browseButton", "selectDateRangeCheckBox",
                                 "predefinedRadio", "manualRadio", "startDateEdit", "endDateEdit",
                                 "rangeList", "addButton", "removeButton", "skipDuplicatesCheckBox",
                                 "recoverCheckBox", "outputFormCombo", "backButton", "convertButton",
                                 "closeButton", "helpButton", "outputPathEdit"}));
}

// The saved and counted figures of a completion message.
std::pair<int, int> SavedOfItems(const QString& message) {
    // Reads both figures from the message and gives -1 for each if the text does not match. As
    // those two are equal, callers that compare them with each other also ask for more than 50
    // saved. The singular "item" is matched as well.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\nSaved: (\\d+) of (\\d+) items? from")).match(message);
    return m.hasMatch() ? std::pair{m.captured(1).toInt(), m.captured(2).toInt()} : std::pair{-1, -1};
}

// Every regular file beneath `folder`, relative to it.
QStringList FilesUnder(const QString& folder) {
    // Includes hidden files and names of any ending, so nothing a run leaves in the folder is
    // overlooked. The order is that of the directory; callers count and do not compare.
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    return files;
}

void OptionsPageTest::outputFormsConvertTheDemoStore_data() {
    // The number of presses of the down key that lead from the first entry, .eml files, to the
    // form under test. It also tells the case which way of counting to use.
    QTest::addColumn<int>("downKeys");
    QTest::addColumn<QString>("form");
    QTest::newRow("eml") << 0 << QStringLiteral(".eml files");
    QTest::newRow("mbox") << 1 << QStringLiteral("mbox for Thunderbird");
    QTest::newRow("maildir") << 2 << QStringLiteral("Maildir");
}

void OptionsPageTest::outputFormsConvertTheDemoStore() {
    QFETCH(int, downKeys);
    QFETCH(QString, form);
    RunFolder run;
    PrepareRun(run);
    const QString demo = run.dir.filePath(QStringLiteral("mail/demo.pst"));
    QVERIFY(pstwrite::writeDemoStore(demo.toStdString()).has_value());
    // The larger demo store replaces the fixture in row 0, since PrepareRun has already listed
    // that one.
    m_fileList->item(0, 0)->setText(demo);

    // Chosen as a user would with the keyboard: the list is reached with Tab, then the arrows.
    auto* combo = Control<QComboBox>("outputFormCombo");
    QCOMPARE(combo->currentText(), QStringLiteral(".eml files"));
    QVERIFY(combo->focusPolicy() & Qt::TabFocus);
    combo->setFocus();
    for (int i = 0; i < downKeys; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    QCOMPARE(combo->currentText(), form);
    Click(Button("convertButton"));
    const QStringList shown = FinishRun();
    QCOMPARE(shown.size(), 1);
    const auto [saved, items] = SavedOfItems(shown[0]);
    // The demo store is not described here, so the two figures are checked against each other,
    // with a lower bound that rules out an empty run.
    QVERIFY2(saved > 50 && saved == items, qPrintable(shown[0]));

    const QStringList files = FilesUnder(run.out());
    const QStringList eml = EmlFilesUnder(run.out());
    if (downKeys == 0) {
        QCOMPARE(eml.size(), saved);
        return;
    }
    // The other two forms must leave no single .eml file behind; the messages are then counted by
    // the rules of the form itself and compared with the figure in the message.
    QVERIFY2(eml.isEmpty(), qPrintable(eml.join(u' ')));
    int messages = 0;
    if (downKeys == 1) {
        // mboxrd: each message begins with a "From " line; one inside a body is quoted as ">From ".
        for (const QString& file : files) {
            QFile f(run.out() + QLatin1Char('/') + file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // Starts as if a line had just ended, so that a "From " at the very beginning of the
            // file is counted too.
            QByteArray previous = "\n";
            while (!f.atEnd()) {
                const QByteArray line = f.readLine();
                if (previous.endsWith('\n') && line.startsWith("From "))
                    ++messages;
                previous = line;
            }
        }
    } else {
        for (const QString& file : files) {
            const QStringList parts = file.split(QLatin1Char('/'));
            // In a Maildir a message is written to tmp and moved once it is complete, so a file
            // left in tmp would be an unfinished delivery. The folder looked at is the last but
            // one part of the path; messages count if it is cur.
            QVERIFY2(parts.size() < 2 || parts[parts.size() - 2] != QLatin1String("tmp"), qPrintable(file));
            if (parts.size() >= 2 && parts[parts.size() - 2] == QLatin1String("cur"))
                ++messages;
        }
    }
    QCOMPARE(messages, saved);
}

void OptionsPageTest::outputChoicesAreRememberedAndLockedDuringARun() {
    auto* combo = Control<QComboBox>("outputFormCombo");
    auto* skip = Control<QCheckBox>("skipDuplicatesCheckBox");
    auto* recover = Control<QCheckBox>("recoverCheckBox");
    QCOMPARE(combo->currentIndex(), 0);
    QVERIFY(!skip->isChecked());
    QVERIFY(!recover->isChecked());
    // Neither depends on the date box.
    QVERIFY(skip->isEnabled() && recover->isEnabled() && combo->isEnabled());

    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down);
    QTest::keyClick(combo, Qt::Key_Down);
    Click(skip);
    Click(recover);
    // The next page, as after <<Back and Next>> or the next start, shows the same choices.
    delete m_page;
    // Making a second page reads the choices from the settings again, which shows that each was
    // stored when it was changed and not at the start of a run.
    m_page = new CVelkoraDesPathDlg(*m_app, m_filePage.get());
    m_page->show();
    QCOMPARE(Control<QComboBox>("outputFormCombo")->currentText(), QStringLiteral("Maildir"));
    QVERIFY(Control<QCheckBox>("skipDuplicatesCheckBox")->isChecked());
    QVERIFY(Control<QCheckBox>("recoverCheckBox")->isChecked());

    // A run locks them with the other choices and gives them back.
    m_page->RunStartUpdate();
    for (const char* name : {"outputFormCombo", "skipDuplicatesCheckBox", "recoverCheckBox"})
        QVERIFY2(!Control<QWidget>(name)->isEnabled(), name);
    m_page->RunEndUpdate();
    for (const char* name : {"outputFormCombo", "skipDuplicatesCheckBox", "recoverCheckBox"})
        QVERIFY2(Control<QWidget>(name)->isEnabled(), name);

    // A form the settings name that this program does not know falls back to .eml files.
    QSettings(QString::fromUtf8(kSettingsName), QString::fromUtf8(kSettingsName))
        .setValue(QStringLiteral("Output/Form"), QStringLiteral("no-such-form"));
    delete m_page;
    m_page = new CVelkoraDesPathDlg(*m_app, m_filePage.get());
    // The unknown form is met when the page is made, so the index must be 0 even before the page
    // is shown.
    QCOMPARE(Control<QComboBox>("outputFormCombo")->currentIndex(), 0);
}

void OptionsPageTest::skipDuplicatesSavesNothingTwice() {
    RunFolder run;
    PrepareRun(run);
    Click(Control<QCheckBox>("skipDuplicatesCheckBox"));
    // This line follows the usual figures when the option is checked. The other cases compare
    // whole messages without it, so it must not appear when the option is off.
    const QString figures = QStringLiteral("\nAlready converted, not saved again: %1");
    Click(Button("convertButton"));
    QCOMPARE(FinishRun(), QStringList({kCompletedAll + figures.arg(0)}));
    Click(Button("convertButton"));
    // The second run still counts five items but saves none: all five fall under the added line,
    // with 5 in place of 0. The number of files in the folder stays that of one run.
    QCOMPARE(FinishRun(), QStringList({Completed(0, 5, 0) + figures.arg(5)}));
    QCOMPARE(EmlFilesUnder(run.out()).size(), ExpectedEmlFiles().size());
}

void OptionsPageTest::recoverAddsTheItemsNoFolderLists() {
    RunFolder run;
    PrepareRun(run);
    // The Inbox's table leaves out its last mail, whose message stays in the file.
    QVERIFY(WriteFixtureStore(run.store(), pstwrite::Damage::UnlistedMessage));
    Click(Button("convertButton"));
    // Four of four: the unlisted mail is not counted as missing, because without the option the
    // run does not know of it. If no message came at all, value(0) gives an empty text and the
    // result is a pair of -1, which fails.
    QCOMPARE(SavedOfItems(FinishRun().value(0)), std::pair(4, 4));
    QVERIFY(!QFileInfo(run.out() + QStringLiteral("/archive.pst/Archive/Recovered items")).exists());

    Click(Control<QCheckBox>("recoverCheckBox"));
    Click(Button("convertButton"));
    QCOMPARE(SavedOfItems(FinishRun().value(0)), std::pair(5, 5));
    // The second run writes into 0archive.pst, as the first has taken the plain name. The mail
    // found again goes into a folder of its own and keeps its normal .eml form.
    QCOMPARE(QDir(run.out() + QStringLiteral("/0archive.pst/Archive/Recovered items"))
                 .entryList({QStringLiteral("*.eml")}, QDir::Files)
                 .size(),
             1);
}

// A screen reader needs a name and a description on each choice, and the keyboard must be able to
// reach it.
void OptionsPageTest::outputChoicesAreNamedForScreenReaders() {
    for (const char* name : {"outputFormCombo", "skipDuplicatesCheckBox", "recoverCheckBox"}) {
        const QWidget* control = Control<QWidget>(name);
        QVERIFY2(!control->accessibleName().isEmpty(), name);
        QVERIFY2(!control->accessibleDescription().isEmpty(), name);
        QVERIFY2(control->focusPolicy() & Qt::TabFocus, name);
    }
    QCOMPARE(Control<QWidget>("outputFormCombo")->accessibleName(), QStringLiteral("Output form"));
}

namespace {

// The settings file is searched for this text, so it has to be one that cannot occur there by
// chance.
const QString kAccountPassword = QStringLiteral("Kept-in-memory-0nly");

// Answers the next modal dialog named `name` once it is up, as a user would at that moment.
void AnswerDialog(const QString& name, std::function<void(QDialog&)> answer) {
    // A modal dialog blocks the code that opens it but runs an event loop of its own, so the
    // answer comes from a timer that was started before. Call this before the step that opens the
    // dialog. The timer looks every 10 ms and passes over other modal windows.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, name, answer = std::move(answer)] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || dialog->objectName() != name)
            return;
        // Stopped before the answer is given, since the answer may run events and would then be
        // given twice. The timer owns the function being run, so it is deleted later and not on
        // the spot.
        timer->stop();
        timer->deleteLater();
        answer(*dialog);
    });
    timer->start();
}

struct AccountFields {
    QString address;
    QString user;
    QString prefix;
    // False picks the first entry of the security list and true the second.
    bool starttls = false;
    QString caFile;
    QString password;
};

// Fills the account dialog and confirms it.
void AnswerAccountDialog(const AccountFields& fields) {
    // The fields are copied into the function, as it runs later, when the caller's temporary
    // object is gone.
    AnswerDialog(QStringLiteral("imapAccountDialog"), [fields](QDialog& dialog) {
        const auto edit = [&dialog](const char* name) { return dialog.findChild<QLineEdit*>(QLatin1String(name)); };
        edit("addressEdit")->setText(fields.address);
        edit("userEdit")->setText(fields.user);
        edit("prefixEdit")->setText(fields.prefix);
        edit("caFileEdit")->setText(fields.caFile);
        // Typed key by key, as the user does; an empty password therefore types nothing and leaves
        // the field as the dialog filled it.
        QTest::keyClicks(edit("passwordEdit"), fields.password);
        dialog.findChild<QComboBox*>(QStringLiteral("securityCombo"))->setCurrentIndex(fields.starttls ? 1 : 0);
        dialog.accept();
    });
}

// Messages per mailbox below `top`, in a Dovecot Maildir of layout fs; the top itself is ".".
std::map<QString, int> MailboxCounts(const QString& top) {
    // A mailbox counts its messages in cur and new together. Directories without messages are left
    // out, and that also drops cur, new and tmp themselves, which hold no such folders. With 3
    // files in cur and none in new the mailbox gets 3.
    std::map<QString, int> counts;
    QDirIterator it(top, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList dirs{top};
    while (it.hasNext())
        dirs << it.next();
    for (const QString& dir : dirs) {
        const int n = static_cast<int>(QDir(dir + QStringLiteral("/cur")).entryList(QDir::Files).size() +
                                       QDir(dir + QStringLiteral("/new")).entryList(QDir::Files).size());
        if (n > 0)
            counts[QDir(top).relativeFilePath(dir)] = n;
    }
    return counts;
}

// .eml files per folder directory below `top`.
std::map<QString, int> EmlCounts(const QString& top) {
    // Uses the same keys as MailboxCounts, the relative folder or "." for the top, and likewise
    // has no entry for an empty folder, so that the two maps can be compared directly.
    std::map<QString, int> counts;
    for (const QString& file : EmlFilesUnder(top))
        ++counts[QFileInfo(QDir(top).filePath(file)).path() == top
                     ? QStringLiteral(".")
                     : QDir(top).relativeFilePath(QFileInfo(QDir(top).filePath(file)).path())];
    return counts;
}

} // namespace

void OptionsPageTest::accountIsRememberedWithoutItsPassword() {
    auto* combo = Control<QComboBox>("outputFormCombo");
    PathEdit()->setText(QStringLiteral("/some/folder"));
    // Cancelled, the account dialog leaves the form and the folder as they were.
    AnswerDialog(QStringLiteral("imapAccountDialog"), [](QDialog& dialog) { dialog.reject(); });
    combo->setFocus();
    // The first two presses pass the forms in between and reach Maildir, at index 2; the third
    // moves on to the account entry and opens the dialog. Cancelling must bring the list back to
    // index 2.
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    QTRY_COMPARE(combo->currentIndex(), 2);
    QCOMPARE(PathEdit()->text(), QStringLiteral("/some/folder"));

    AnswerAccountDialog({.address = QStringLiteral("mail.example.org:1993"),
                         .user = QStringLiteral("jane@example.org"),
                         .prefix = QStringLiteral("From PST/2024"),
                         .starttls = false,
                         .caFile = QStringLiteral("/etc/ssl/private-ca.pem"),
                         .password = kAccountPassword});
    QTest::keyClick(combo, Qt::Key_Down);
    QTRY_COMPARE(combo->currentText(), QStringLiteral("IMAP account..."));
    // The path edit shows the account as a URL made of user, address and prefix. The user's own @
    // stays as it is, and the password does not appear. The edit is read-only then, since the text
    // comes from the dialog.
    const QString url = QStringLiteral("imaps://jane@example.org@mail.example.org:1993/From PST/2024");
    QCOMPARE(PathEdit()->text(), url);
    QVERIFY(PathEdit()->isReadOnly());

    // The settings keep every field but the password, which stays in this process's memory.
    QSettings settings(QString::fromUtf8(kSettingsName), QString::fromUtf8(kSettingsName));
    // sync brings the object and the file on disk into step, so that the bytes read next are those
    // of the current settings.
    settings.sync();
    QFile file(settings.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    QVERIFY2(stored.contains("mail.example.org:1993") && stored.contains("private-ca.pem"), stored.constData());
    QVERIFY2(!stored.contains(kAccountPassword.toUtf8()), stored.constData());
    const auto account = ImapAccountChoice::Load(settings).Account();
    QVERIFY(account.has_value());
    // The password is kept in the process, under the account it belongs to, and can be had back by
    // giving that account.
    QCOMPARE(CVelkoraImapDlg::RememberedPassword(*account), std::optional(kAccountPassword.toStdString()));

    // The next page shows the same account; a file form gives the folder back.
    delete m_page;
    m_page = new CVelkoraDesPathDlg(*m_app, m_filePage.get());
    m_page->show();
    QCOMPARE(Control<QComboBox>("outputFormCombo")->currentText(), QStringLiteral("IMAP account..."));
    QCOMPARE(PathEdit()->text(), url);
    Control<QComboBox>("outputFormCombo")->setFocus();
    QTest::keyClick(Control<QComboBox>("outputFormCombo"), Qt::Key_Up);
    QCOMPARE(Control<QComboBox>("outputFormCombo")->currentText(), QStringLiteral("Maildir"));
    QVERIFY(!PathEdit()->isReadOnly());
    QCOMPARE(PathEdit()->text(), QString());
    // The remembered password does not belong to a page and would outlive this one, so it is
    // dropped to keep it from later cases.
    CVelkoraImapDlg::ForgetPassword(*account);
}

void OptionsPageTest::accountDialogIsNamedAndInTabOrder() {
    CVelkoraImapDlg dialog(ImapAccountChoice{}, m_page);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The order in which Tab must go through the dialog. The walk below starts at the address and
    // checks the name, the description and the tab focus of each control on its way.
    const QStringList order{"addressEdit", "userEdit",     "passwordEdit", "prefixEdit",
                            "securityCombo", "caFileEdit", "caFileButton", "testButton"};
    QWidget* w = dialog.findChild<QWidget*>(QStringLiteral("addressEdit"));
    for (const QString& name : order) {
        QVERIFY2(w && w->objectName() == name, qPrintable(name));
        QVERIFY2(!w->accessibleName().isEmpty(), qPrintable(name));
        QVERIFY2(!w->accessibleDescription().isEmpty(), qPrintable(name));
        QVERIFY2(w->focusPolicy() & Qt::TabFocus, qPrintable(name));
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus) || w->objectName().startsWith(QLatin1String("qt_")));
    }
    QCOMPARE(dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->echoMode(), QLineEdit::Password);
    // No plain-text choice.
    auto* security = dialog.findChild<QComboBox*>(QStringLiteral("securityCombo"));
    QCOMPARE(security->count(), 2);
    // An address that is not host[:port] is refused with the reason, and the dialog stays.
    dialog.findChild<QLineEdit*>(QStringLiteral("addressEdit"))->setText(QStringLiteral("host/path"));
    dialog.findChild<QLineEdit*>(QStringLiteral("userEdit"))->setText(QStringLiteral("me"));
    dialog.accept();
    // A result of 0 is also what a rejected dialog gives, so the check that it is still visible is
    // needed to show that it stayed open.
    QCOMPARE(dialog.result(), 0);
    QVERIFY(dialog.isVisible());
    QCOMPARE(ShownTexts(), QStringList({QStringLiteral("The server's address \"host/path\" is not host[:port].")}));
}

// Converts the demo store to .eml files first, as a measure of what each folder holds, then tries
// the account with a wrong password, and at last uploads to a local server and compares mailbox by
// mailbox. The server is started here and reports its port, certificate, password and mail folder
// in one line of JSON.
void OptionsPageTest::accountRunUploadsTheDemoStore() {
    RunFolder run;
    PrepareRun(run);
    const QString demo = run.dir.filePath(QStringLiteral("mail/demo.pst"));
    QVERIFY(pstwrite::writeDemoStore(demo.toStdString()).has_value());
    m_fileList->item(0, 0)->setText(demo);
    // The upload's journals go into the test's own folder.
    qputenv("XDG_STATE_HOME", run.dir.filePath(QStringLiteral("state")).toUtf8());

    QVERIFY(QDir(run.dir.path()).mkpath(QStringLiteral("imap")));
    // Dovecot drops to another user when started by root, who must reach its folder.
    QVERIFY(QFile::setPermissions(run.dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                      QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                      QFileDevice::ExeOther));
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("python3"),
                 {QStringLiteral(TARNWICK_IMAP_SERVER), run.dir.filePath(QStringLiteral("imap"))});
    QVERIFY(server.waitForStarted());
    QByteArray line;
    // Collects output until the line is complete. The loop also ends if the server exits or stays
    // silent for a minute, so a server that does not start cannot hang the case.
    while (!line.endsWith('\n') && server.state() == QProcess::Running && server.waitForReadyRead(60000))
        line += server.readLine();
    // No line at all means that the server has ended or is stuck. Exit code 77 is how the script
    // says that its programs are not installed, which skips the case; other ends fail it.
    if (line.isEmpty()) {
        server.waitForFinished(60000);
        if (server.exitCode() == 77)
            QSKIP("Dovecot or openssl is not installed");
        QFAIL("the IMAP server did not start");
    }
    const QJsonObject info = QJsonDocument::fromJson(line).object();
    const QString address = QStringLiteral("localhost:%1").arg(info[QStringLiteral("port")].toInt());
    const QString ca = info[QStringLiteral("ca")].toString();
    const QString password = info[QStringLiteral("password")].toString();
    const QString mail = info[QStringLiteral("mail")].toString();
    // Closing the input tells the server to finish, and it is killed if it has not done so within
    // a minute. As this sits in a destructor, it also happens when a failed check returns early.
    // It is declared after the process it refers to and so is destroyed before it.
    struct Stop {
        QProcess& server;
        ~Stop() {
            server.closeWriteChannel();
            if (!server.waitForFinished(60000))
                server.kill();
        }
    } stop{server};

    // The same store as .eml files first: what each mailbox must hold.
    Click(Button("convertButton"));
    QCOMPARE(FinishRun().size(), 1);
    const QStringList stores = QDir(run.out() + QStringLiteral("/demo.pst")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(stores.size(), 1);
    const std::map<QString, int> expected = EmlCounts(run.out() + QStringLiteral("/demo.pst/") + stores[0]);
    // More than three folders are wanted, so that the comparison of the two maps says something
    // about the folder structure and not just about a total.
    QVERIFY(expected.size() > 3);

    // A wrong password: the server's words, no secret in them, nothing stored.
    auto* combo = Control<QComboBox>("outputFormCombo");
    AnswerAccountDialog({.address = address,
                         .user = QStringLiteral("tester"),
                         .prefix = QStringLiteral("Wrong"),
                         .starttls = false,
                         .caFile = ca,
                         .password = QStringLiteral("wrong-") + password});
    combo->setFocus();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    QTRY_COMPARE(combo->currentText(), QStringLiteral("IMAP account..."));
    Click(Button("convertButton"));
    // The boxes are read without waiting for a run: the login is tried before a worker is started,
    // so the refusal is already there when the click returns. The count of runs stays at 1, the
    // one that wrote the .eml files.
    const QStringList refused = ShownTexts();
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused[0].contains(QLatin1String("refused the login")) && refused[0].contains(QLatin1String("NO")),
             qPrintable(refused[0]));
    QVERIFY2(!refused[0].contains(password), qPrintable(refused[0]));
    QCOMPARE(m_page->RunsStarted(), 1);
    VerifyIdle();
    QVERIFY(!QFileInfo::exists(mail + QStringLiteral("/Wrong")));

    // The right one, asked when the run starts since the refused one was forgotten.
    AnswerAccountDialog({.address = address,
                         .user = QStringLiteral("tester"),
                         .prefix = QStringLiteral("Imported"),
                         .starttls = false,
                         .caFile = ca,
                         .password = {}});
    // With the account form chosen, the browse button opens the account dialog and not the folder
    // picker. The password is left empty here, so the page has to ask for it when Convert is
    // pressed.
    Click(Button("browseButton"));
    QCOMPARE(PathEdit()->text(), QStringLiteral("imaps://tester@%1/Imported").arg(address));
    AnswerDialog(QStringLiteral("imapPasswordDialog"), [password](QDialog& dialog) {
        auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("passwordPromptEdit"));
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        QTest::keyClicks(edit, password);
        dialog.accept();
    });
    Click(Button("convertButton"));
    const QStringList shown = FinishRun();
    QCOMPARE(shown.size(), 1);
    const auto [saved, items] = SavedOfItems(shown[0]);
    QVERIFY2(saved > 50 && saved == items, qPrintable(shown[0]));
    QCOMPARE(MessageBox::takeShown().size(), 0);
    const std::map<QString, int> uploaded = MailboxCounts(mail + QStringLiteral("/Imported"));
    // Equal maps mean that each folder of the store has become a mailbox of the same relative path
    // with the same number of messages, empty folders aside.
    QCOMPARE(uploaded, expected);
    // The run's working folder is gone, and the log names no secret.
    QVERIFY(!m_page->DesPath().empty());
    // The path of the working folder is still set after the run, while the folder itself must have
    // been removed.
    QVERIFY(!QFileInfo::exists(QString::fromStdString(m_page->DesPath())));
    QVERIFY(!Log().contains(password));

    // The dialog's test connection, with the password this run kept, shows the TLS state.
    CVelkoraImapDlg dialog(
        ImapAccountChoice::Load(QSettings(QString::fromUtf8(kSettingsName), QString::fromUtf8(kSettingsName))),
        m_page);
    QCOMPARE(dialog.TlsState(), QStringLiteral("Not tested yet."));
    dialog.OnTestConnection();
    // Just the beginning is compared, so that the version after "TLSv1." may be whichever one the
    // two sides agree on.
    QVERIFY2(dialog.TlsState().startsWith(QLatin1String("Verified TLS connection to localhost (TLSv1.")),
             qPrintable(dialog.TlsState()));
    QCOMPARE(ShownTexts(), QStringList());
    qunsetenv("XDG_STATE_HOME");
    // The account is read from the settings again to drop the password that the run has kept, so
    // that it does not stay in the process after this case.
    if (const auto account = ImapAccountChoice::Load(QSettings(QString::fromUtf8(kSettingsName),
                                                               QString::fromUtf8(kSettingsName)))
                                 .Account())
        CVelkoraImapDlg::ForgetPassword(*account);
}

QTEST_MAIN(OptionsPageTest)
#include "test_options_page.moc"
