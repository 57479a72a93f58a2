// The window chrome on the offscreen platform: hit testing and dragging, the Enter/Escape filter,
// caption buttons, the Help menu and its commands, the About box, dialog units.
#ifndef Q_MOC_RUN // moc cannot parse the newest standard headers the application object pulls in
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"
#endif
#include "ui/chrome/CVelkoraAboutDlg.h"
#include "ui/chrome/CaptionButton.h"
#include "ui/chrome/DialogUnits.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/HelpCommands.h"
#include "ui/chrome/HelpMenuButton.h"
#include "ui/chrome/MessageBox.h"
#include "ui/chrome/Shell.h"
#include "ui/chrome/StatusLabel.h"
#include "ui/chrome/WindowChrome.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <functional>

using namespace tarnwick::chrome;

namespace {

// Runs `check` on the modal window that the next call opens, then closes it.
void whenModalOpens(std::function<void(QWidget*)> check) {
    // The zero timer fires in the event loop that the modal window itself runs, so this must be
    // called before the statement that opens the window. The check is captured by value because
    // this function has returned by the time it runs.
    QTimer::singleShot(0, [check] {
        QWidget* modal = QApplication::activeModalWidget();
        check(modal);
        // A failed QVERIFY inside the check returns from the check alone, so the window is still
        // closed here and the call that opened it can return. The check also gets a null pointer
        // when no modal window is up and has to test for it.
        if (modal)
            modal->close();
    });
}

} // namespace

// QTest calls init and cleanup around each test slot, so a test starts with a new page and a new
// folder. The application object and the test records of MessageBox, FileDialog and Shell are
// shared by the whole process, so a test that sets m_running has to put it back itself.
class TestChrome : public QObject {
    Q_OBJECT

private:
    // Holds the logs of one test. It is replaced in the next init, after cleanup has destroyed the
    // page and closed the log, and being declared before the page it also outlives it on
    // destruction.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<CVelkoraTarnwickDlg> m_page;

    // Finds a control by its object name and type. The result is null when either does not match,
    // and the callers use it unchecked, so renaming a control means changing the names here too.
    template <class T = QWidget> T* child(const char* name) {
        return m_page->findChild<T*>(QLatin1String(name));
    }
    // Gives the centre in the page's coordinates, the ones isCaptionPoint takes, even when the
    // control sits inside another widget.
    QPoint centerOf(QWidget* w) { return w->mapTo(m_page.get(), w->rect().center()); }

private slots:
    void init() {
        MessageBox::setTestMode(true);
        FileDialog::setTestMode(true);
        Shell::setTestMode(true);
        m_dir = std::make_unique<QTemporaryDir>();
        // The application gets its log folder before the page is built, so what a test logs lands
        // in the temporary folder.
        theApp.SetLogPlacement({std::filesystem::path(m_dir->path().toStdString()), {}, {}});
        theApp.SetQuitHandler([] {});
        m_page = std::make_unique<CVelkoraTarnwickDlg>();
        m_page->show();
        // The tests that send mouse events to windowHandle() need the native window, which exists
        // once the page has been shown.
        QVERIFY(QTest::qWaitForWindowExposed(m_page.get()));
    }

    void cleanup() {
        m_page.reset();
        // An answer still queued here means that a box the test expected never asked for it. It
        // would otherwise be handed to a box in a later test.
        QCOMPARE(MessageBox::pendingAnswers(), 0);
        theApp.m_logFile.CloseLog();
    }

    void pagesAreFramelessAndLaidOutInDialogUnits() {
        QVERIFY(m_page->windowFlags() & Qt::FramelessWindowHint);
        // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of
        // the base height. The expected sizes come from the font in use, so the test does not
        // depend on which font the machine has.
        const DialogBaseUnits units = baseUnits(dialogFont());
        QCOMPARE(m_page->size(), toPixels(QSize(414, 317), units));
        QCOMPARE(child("fileList")->geometry(), toPixels(QRect(7, 80, 399, 173), units));
        QCOMPARE(child("closeCaptionButton")->geometry(), toPixels(QRect(395, 0, 18, 14), units));
        // The classic dialog font's units give the banner its bitmap's size.
        QCOMPARE(toPixels(QRect(0, 0, 413, 49), DialogBaseUnits{6, 13}).size(), QSize(620, 80));
        // 263 * 6 / 4 is 394.5 and 52 * 13 / 8 is 84.5, so 395 by 85 also pins down that halves
        // round up; cutting them off would give 394 by 84.
        QCOMPARE(toPixels(QRect(0, 0, 263, 52), DialogBaseUnits{6, 13}).size(), QSize(395, 85));
    }

    void dragStartsOnlyWhereNoActiveControlIs() {
        // In window coordinates, on a part of the banner with no active control. The drag below
        // starts from the same point.
        const QPoint banner(40, 20);
        // Labels and bare page count as caption, while anything that reacts to the mouse does not,
        // or a press meant for it would move the window instead.
        const struct {
            QPoint pos;
            bool caption;
        } cases[] = {
            {banner, true},
            {centerOf(child("hintLabel")), true},
            {centerOf(child("statusLabel")), true},
            {QPoint(m_page->width() - 3, m_page->height() - 3), true}, // empty space
            {centerOf(child("addFilesButton")), false},
            {centerOf(child("fileList")), false},
            {centerOf(child("minimizeButton")), false},
            {centerOf(child("closeCaptionButton")), false},
            {centerOf(child("helpButton")), false},
        };
        for (const auto& c : cases)
            QCOMPARE(WindowChrome::isCaptionPoint(m_page.get(), c.pos), c.caption);

        const QPoint start = m_page->pos();
        QTest::mousePress(m_page->windowHandle(), Qt::LeftButton, {}, banner);
        // The events go to the native window, not to a widget, so they take the usual path through
        // Qt's dispatch and the chrome sees them as it would real ones.
        QTest::mouseMove(m_page->windowHandle(), banner + QPoint(30, 15));
        // The window followed the pointer, so the pointer is over the same point of it again.
        QTest::mouseRelease(m_page->windowHandle(), Qt::LeftButton, {}, banner);
        // Retried because a window system may apply the move a little later. The window has to
        // shift by exactly the pointer's distance, 30 right and 15 down.
        QTRY_COMPARE(m_page->pos(), start + QPoint(30, 15));

        // A press on a button works as a press, and moves nothing.
        const QPoint moved = m_page->pos();
        // With a new page the list is empty, and the click leads to one message box. That box is
        // the proof that the press reached the button.
        QTest::mouseClick(child<QPushButton>("removeAllButton"), Qt::LeftButton);
        QCOMPARE(MessageBox::takeShown().size(), 1);
        QCOMPARE(m_page->pos(), moved);
    }

    void anEditIsNoDragPointAndSwallowsEnterAndEscape() {
        QDialog window;
        auto* layout = new QVBoxLayout(&window);
        auto* edit = new QLineEdit(&window);
        auto* button = new QPushButton(QStringLiteral("OK"), &window);
        // In a plain QDialog, Enter would click this default button and Escape would reject the
        // dialog, so without the filter the checks below would fail.
        button->setDefault(true);
        layout->addWidget(edit);
        layout->addWidget(button);
        WindowChrome::install(&window, false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!WindowChrome::isCaptionPoint(&window, edit->geometry().center()));
        QSignalSpy clicked(button, &QPushButton::clicked);
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClick(edit, Qt::Key_Escape);
        // An ordinary key must still arrive, which shows that the filter holds back the two keys
        // and not the keyboard as a whole.
        QTest::keyClick(edit, Qt::Key_A);
        QCOMPARE(edit->text(), QStringLiteral("a"));
        QCOMPARE(clicked.count(), 0);
        QVERIFY(window.isVisible());
        // Zero is also the result of a rejected dialog, so this line rules out an accept, and the
        // visibility check before it rules out a reject.
        QCOMPARE(window.result(), 0);
    }

    void enterAndEscapeDoNothingOnThePage() {
        // Return and the keypad's Enter are different key codes, so both are tried, along with
        // Escape, on two buttons and on the list.
        for (const char* focus : {"closeButton", "nextButton", "fileList"}) {
            child(focus)->setFocus();
            for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
                QTest::keyClick(child(focus), static_cast<Qt::Key>(key));
        }
        QVERIFY(m_page->isVisible());
        QCOMPARE(MessageBox::takeShown().size(), 0); // neither Close nor Next>> was pressed
    }

    void captionButtonsSwapImagesAndCarryTheirCommands() {
        auto* minimize = child<CaptionButton>("minimizeButton");
        auto* close = child<CaptionButton>("closeCaptionButton");
        QCOMPARE(minimize->toolTip(), QStringLiteral("Minimize the application"));
        QCOMPARE(close->toolTip(), QStringLiteral("Close the application"));
        QVERIFY(!minimize->isHot());
        // The enter and leave events are built by hand and sent directly, so the hot state does
        // not depend on where the real pointer is.
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(minimize, &enter);
        QVERIFY(minimize->isHot());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(minimize, &leave);
        QVERIFY(!minimize->isHot());
        // Taken after the leave event, so this is the picture at rest that the hot one must differ
        // from.
        const QImage normal = minimize->grab().toImage();
        QApplication::sendEvent(minimize, &enter);
        QVERIFY(minimize->grab().toImage() != normal);
        QApplication::sendEvent(minimize, &leave);

        // The close button asks as Close does, and refuses while a task runs.
        QTest::mouseClick(close, Qt::LeftButton);
        // Stands for a running task. It is reset straight after the click because theApp lives on
        // into the next tests.
        theApp.m_running = 1;
        QTest::mouseClick(close, Qt::LeftButton);
        theApp.m_running = 0;
        // Taken once after both clicks, so the order of the two entries shows which click raised
        // which box.
        const auto shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[0].text, QStringLiteral("Do you want to close the application?"));
        QCOMPARE(shown[1].text, QStringLiteral("Please stop the running process to close the application."));

        QTest::mouseClick(minimize, Qt::LeftButton);
        QTRY_VERIFY(m_page->windowState() & Qt::WindowMinimized);
    }

    void helpMenuSendsOnlyAPick() {
        auto* help = child<HelpMenuButton>("helpButton");
        QSignalSpy commands(help, &HelpMenuButton::command);
        QStringList texts;
        // The click on the button does not return while the menu is open, so the look at the menu
        // has to be queued beforehand. Closing the menu in the timer is what lets the click
        // return.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            for (QAction* a : menu->actions())
                texts << a->text();
            menu->close(); // dismissed, nothing picked
        });
        QTest::mouseClick(help, Qt::LeftButton);
        QCOMPARE(texts, QStringList({"Help", "Software Homepage", "About"}));
        QCOMPARE(commands.count(), 0);
        // Zero stands for no pick, the same id that OnHelpCommand ignores.
        QCOMPARE(help->pickedCommand(), 0);

        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            // Dropped under the button, left edges aligned.
            QCOMPARE(menu->pos().x(), help->mapToGlobal(QPoint(0, 0)).x());
            // At or below the button's bottom edge, so a small gap is allowed but no overlap.
            QVERIFY(menu->pos().y() >= help->mapToGlobal(QPoint(0, help->height())).y());
            // Index 1 is "Software Homepage" in the order checked above, and Return triggers the
            // active entry, which also closes the menu.
            menu->setActiveAction(menu->actions().at(1));
            QTest::keyClick(menu, Qt::Key_Return);
        });
        theApp.m_running = 1; // the Help commands work while a task runs
        QTest::mouseClick(help, Qt::LeftButton);
        theApp.m_running = 0;
        QCOMPARE(commands.count(), 1);
        QCOMPARE(help->pickedCommand(), kCmdHomepage);
        QCOMPARE(Shell::takeOpened(), QList<QUrl>{QUrl(QString::fromUtf8(kProductPage))});
        QVERIFY(!QGuiApplication::overrideCursor()); // the wait cursor is gone again
    }

    void helpFileIsLookedForBesideTheProgram() {
        const QString saved = QDir::currentPath();
        QDir::setCurrent(m_dir->path()); // another working folder, holding a decoy
        QFile decoy(QString::fromUtf8(kHelpFileName));
        QVERIFY(decoy.open(QIODevice::WriteOnly));
        decoy.close();
        const QString beside = QCoreApplication::applicationDirPath() + QLatin1Char('/') + kHelpFileName;
        // Clears a copy left by a run that stopped halfway. The first half needs the file to be
        // absent, and QFile::copy further down fails when the target exists.
        QFile::remove(beside);
        // The decoy lies in the current folder, so a lookup relative to that folder would open it
        // and show no message.
        m_page->OnHelpCommand(kCmdHelp);
        const auto shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text,
                 QStringLiteral("Velkora Tarnwick help file not found, please re-install the software."));
        QCOMPARE(shown[0].caption, QStringLiteral("Velkora Tarnwick v1.0"));
        QVERIFY(Shell::takeOpened().isEmpty());

        QVERIFY(QFile::copy(QStringLiteral(TARNWICK_HELP_FILE), beside));
        m_page->OnHelpCommand(kCmdHelp);
        // The whole URL is compared, so opening the decoy in the working folder would fail here as
        // well.
        QCOMPARE(Shell::takeOpened(), QList<QUrl>{QUrl::fromLocalFile(beside)});
        QFile::remove(beside);
        // The working folder belongs to the process, and the temporary one is deleted before the
        // next test.
        QDir::setCurrent(saved);
        m_page->OnHelpCommand(0); // any other id does nothing
        QVERIFY(Shell::takeOpened().isEmpty());
        QCOMPARE(MessageBox::takeShown().size(), 0);
    }

    void aboutBoxOverThePageWithItsTextsAndLinks() {
        // Set as the last step of the check. It stays false if the box never opens or a check
        // stops early, since a QVERIFY in the lambda does not leave the test itself.
        bool checked = false;
        whenModalOpens([&](QWidget* modal) {
            auto* about = qobject_cast<CVelkoraAboutDlg*>(modal);
            QVERIFY(about);
            QCOMPARE(about->parentWidget(), m_page.get());
            QCOMPARE(about->windowTitle(), QStringLiteral("Velkora Tarnwick v1.0"));
            auto* product = about->findChild<QLabel*>(QStringLiteral("productLabel"));
            QCOMPARE(product->text(), QStringLiteral("Velkora Tarnwick"));
            // The product and legal labels share one font, semi-bold and 15 pixels high by its
            // metrics.
            QCOMPARE(product->font().weight(), QFont::DemiBold);
            QCOMPARE(QFontMetrics(product->font()).height(), 15);
            QCOMPARE(about->findChild<QLabel*>(QStringLiteral("legalLabel"))->font(), product->font());
            const struct {
                const char* name;
                const char* tip;
                QUrl target;
            } links[] = {{"siteLink", "Company website", QUrl("https://www.velkora.example")},
                         {"supportLink", "Support email address", QUrl("mailto:support@velkora.example")},
                         {"salesLink", "Sales email address", QUrl("mailto:sales@velkora.example")}};
            for (const auto& l : links) {
                auto* label = about->findChild<QLabel*>(QLatin1String(l.name));
                QCOMPARE(label->toolTip(), QString::fromUtf8(l.tip));
                // A link must not count as caption, or a press on it would begin a drag.
                QVERIFY(!WindowChrome::isCaptionPoint(about, label->geometry().center()));
                // The signal is emitted directly, which spares the test from finding the link's
                // position inside the label. Taking the opened list on each pass leaves it empty
                // for the next link.
                emit label->linkActivated(l.target.toString());
                QCOMPARE(Shell::takeOpened(), QList<QUrl>{l.target});
            }
            QVERIFY(WindowChrome::isCaptionPoint(about, QPoint(20, 20))); // banner
            QVERIFY(!WindowChrome::isCaptionPoint(
                about, about->findChild<QWidget*>("okButton")->geometry().center()));
            // Enter and Escape, with the focus on OK, leave it open.
            QTest::keyClick(about->focusWidget(), Qt::Key_Return);
            QTest::keyClick(about->focusWidget(), Qt::Key_Escape);
            QVERIFY(about->isVisible());
            checked = true;
        });
        // Returns only when the box is closed, so the check has run by now and its references to
        // local variables were still valid.
        m_page->OnHelpCommand(kCmdAbout);
        QVERIFY(checked);
    }

    void statusLineEndsAtAWord() {
        const QFontMetrics fm(dialogFont());
        const QString text =
            QStringLiteral("Log Created in path: /a/rather/long/folder/log_1-2-2025-3-4-5.txt");
        // The width is measured from a piece of the text, so the cut falls at the same place with
        // any font. It ends inside the path and is too narrow for the file name, so the text is
        // cut after "path:", the last whole word that fits, and three full stops follow.
        const int width = fm.horizontalAdvance(QStringLiteral("Log Created in path: /a/ra"));
        QCOMPARE(StatusLabel::elideAtWord(text, fm, width), QStringLiteral("Log Created in path:..."));
        QCOMPARE(StatusLabel::elideAtWord(text, fm, 10000), text);
    }

    void statusLineShortensAPathInTheMiddleAndKeepsTheOutcome() {
        const QFontMetrics fm(dialogFont());
        const QString text =
            QStringLiteral("/home/user/mail/a-rather-long-folder/another-rather-long-subfolder/"
                           "archive.pst File Processing completed.");
        const QString end = QStringLiteral("/archive.pst File Processing completed.");
        // Room for the ending and some of the leading folders. The ellipsis needs part of that
        // room, so fewer leading characters survive than are measured here, and the check below
        // asks for "/home" alone.
        const int width = fm.horizontalAdvance(QStringLiteral("/home/user/mail/a-r") + end);
        const QString shown = StatusLabel::elideAtWord(text, fm, width);
        QVERIFY2(shown.startsWith(QStringLiteral("/home")), qPrintable(shown));
        QVERIFY2(shown.endsWith(end), qPrintable(shown));
        // U+2026 is the single ellipsis character, which marks a cut inside a path; the cut at a
        // word uses three full stops.
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY(fm.horizontalAdvance(shown) <= width);
        // Words before the path stay too; a width too small for the ending falls back to the word cut.
        const QString log = QStringLiteral("Log Created in path: /a/rather/long/folder/log.txt");
        const QString logShown = StatusLabel::elideAtWord(
            log, fm, fm.horizontalAdvance(QStringLiteral("Log Created in path: /a/ra/log.txt")));
        QVERIFY2(logShown.startsWith(QStringLiteral("Log Created in path: /")), qPrintable(logShown));
        QVERIFY2(logShown.endsWith(QStringLiteral("/log.txt")), qPrintable(logShown));

        // The label's tooltip shows the whole text, only when it is shortened.
        StatusLabel label;
        // The label gets the width that shortened this same text above, so its tooltip must offer
        // the full one.
        label.resize(width, 20);
        label.setText(text);
        QCOMPARE(label.tipText(), text);
        label.setText(QStringLiteral("Total number of files: [3]"));
        QCOMPARE(label.tipText(), QString());
    }

    void saysSoWhenNoBrowserOrMailProgramStarts() {
        // Makes Shell report that nothing could be started, the case in which the user has to be
        // told the address.
        Shell::setLaunchSucceeds(false);
        m_page->OnHelpCommand(kCmdHomepage);
        auto shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("No web browser could be started to open %1.")
                                    .arg(QString::fromUtf8(kProductPage)));
        QCOMPARE(shown[0].caption, QStringLiteral("Velkora Tarnwick v1.0"));
        // The wait cursor must go away on the failing path too, not just after a successful start.
        QVERIFY(!QGuiApplication::overrideCursor());

        whenModalOpens([](QWidget* modal) {
            auto* about = qobject_cast<CVelkoraAboutDlg*>(modal);
            QVERIFY(about);
            emit about->findChild<QLabel*>(QStringLiteral("supportLink"))
                ->linkActivated(QStringLiteral("mailto:") +
                                QString::fromUtf8(CVelkoraAboutDlg::kSupportMail));
        });
        // The link's failure message is recorded while the About box is still open. With test mode
        // on it opens no second modal window that would have to be closed.
        m_page->OnHelpCommand(kCmdAbout);
        shown = MessageBox::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("No mail program could be started to write to %1.")
                                    .arg(QString::fromUtf8(CVelkoraAboutDlg::kSupportMail)));
    }

    void namesTypedBesideAPickAreNotLost() {
        const QString dir = QStringLiteral("/mail");
        struct Case {
            QStringList selected;
            QString typed;
            QStringList expected;
        } cases[] = {
            // The filter hid b.ost and c.txt, so the dialog gave a.pst alone.
            {{"/mail/a.pst"}, R"("a.pst" "b.ost" "c.txt")", {"/mail/a.pst", "/mail/b.ost", "/mail/c.txt"}},
            // Picked with the mouse: the edit repeats the selection, nothing is added twice.
            {{"/mail/a.pst", "/mail/b.pst"}, R"("a.pst" "b.pst")", {"/mail/a.pst", "/mail/b.pst"}},
            // The default suffix, as the dialog adds it; an absolute name stays as it is.
            {{"/mail/a.pst"}, R"("a" "/other/x")", {"/mail/a.pst", "/other/x.pst"}},
            // One name without quotes is the dialog's own business.
            {{"/mail/a.pst"}, "a.pst", {"/mail/a.pst"}},
        };
        // The selection comes first and typed names follow in their order. In the first case
        // "a.pst" becomes /mail/a.pst, which is already there, while "b.ost" and "c.txt" keep
        // their own endings and are added, giving three names. The suffix is passed without its
        // dot and goes only to names that have none.
        for (const Case& c : cases)
            QCOMPARE(FileDialog::withTypedNames(c.selected, c.typed, dir, QStringLiteral("pst")), c.expected);
    }

    void boxesAreCentredOverTheirPage() {
        // Moved away from the corner, so that a box left at the default position cannot pass.
        m_page->move(100, 60);
        const QSize box(200, 100);
        const QPoint at = MessageBox::placeOver(child("fileList"), box);
        // A control inside the page is passed, yet the box is centred on the whole page's frame.
        // The two pixels allow for integer rounding of the centres in x and y.
        QVERIFY((QRect(at, box).center() - m_page->frameGeometry().center()).manhattanLength() <= 2);
        QCOMPARE(MessageBox::placeOver(nullptr, box), QPoint());
    }

    // A real box, closed as soon as it is up: as wide as its caption needs, and as its longest
    // word (a path) needs, so neither is cut or broken.
    void boxesAreWideEnoughForTheirCaptionAndLongestWord() {
        const QString caption = QStringLiteral("Velkora Tarnwick v1.0");
        const QString path = QStringLiteral("/home/user/Documents/Mail/Archives/2014/outlook-archive-2014-05.pst");
        const struct {
            QString text;
            QString mustFit;
        } cases[] = {
            {QStringLiteral("Selected file is not valid."), caption},
            {QStringLiteral("No program could be started to open %1.").arg(path), path + QLatin1Char('.')},
        };
        // The real layout is wanted here, so information() opens a true modal box and blocks until
        // the timer closes it.
        MessageBox::setTestMode(false);
        for (const auto& c : cases) {
            int width = 0;
            int needed = 0;
            int labelWidth = 0;
            // Queued before the call that blocks. The measurements are copied out while the box is
            // up, because it is gone once information() returns.
            QTimer::singleShot(0, this, [&] {
                QWidget* box = QApplication::activeModalWidget();
                QVERIFY(box);
                width = box->width();
                needed = MessageBox::neededWidth(box, caption, c.text);
                for (const QLabel* label : box->findChildren<QLabel*>())
                    if (label->text() == c.text)
                        labelWidth = label->width();
                box->close();
            });
            MessageBox::information(m_page.get(), caption, c.text);
            // All three numbers start at zero, so needed > 0 also proves that the timer found the
            // box.
            QVERIFY2(needed > 0 && width >= needed, qPrintable(c.text));
            // Title bars are often drawn in bold, so the caption is measured that way as the wider
            // case.
            QFont bold = QApplication::font();
            bold.setBold(true);
            QVERIFY(width > QFontMetrics(bold).horizontalAdvance(caption));
            // In the first case the caption is what must fit, and that has just been checked. In
            // the second the path and its full stop form one unbreakable word, so the label must
            // be at least that wide; a label that was not found leaves zero and fails.
            if (c.mustFit != caption)
                QVERIFY2(labelWidth >= QFontMetrics(QApplication::font()).horizontalAdvance(c.mustFit),
                         qPrintable(c.text));
        }
        // The mode is a setting of the whole process. When a check above fails this line is
        // skipped, and the next init turns the mode on again.
        MessageBox::setTestMode(true);
    }
};

QTEST_MAIN(TestChrome)
#include "test_chrome.moc"
