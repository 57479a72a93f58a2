// Both pages drawn in the program's dark style, in each of their states, and measured from the
// pixels: every control's boundary, check mark, radio ring, focus frame and the lists' selection
// must stand out from what lies around it by 3:1 or more (WCAG 2.1, 1.4.11), and the calendar's
// day numbers, which are text, by 4.5:1.
// moc reads this file for the test class and cannot parse the standard library's concepts.
#ifndef Q_MOC_RUN
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "app/Program.h"
#endif
#include "res/res.h"
#include "ui/chrome/DarkStyle.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/MessageBox.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"
#include "ui/options/CVelkoraDesPathDlg.h"
#include "ui/options/CVelkoraImapDlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCharFormat>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

double Channel(int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(QRgb rgb) {
    return 0.2126 * Channel(qRed(rgb)) + 0.7152 * Channel(qGreen(rgb)) + 0.0722 * Channel(qBlue(rgb));
}

double Contrast(QRgb a, QRgb b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of `image` have: the page itself.
QRgb PageColour(const QImage& image) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return best;
}

// How clearly the outline of `r` (in image coordinates) stands out from `around`: at three
// points of each side, the strongest contrast among the outermost `depth` pixels going inwards;
// the weakest of those points. A boundary missing on one side shows there.
double OutlineContrast(const QImage& image, const QRect& r, QRgb around, int depth = 3) {
    double weakest = 1e9;
    const auto probe = [&](QPoint start, QPoint step) {
        double best = 1.0;
        for (int i = 0; i < depth; ++i) {
            const QPoint p = start + step * i;
            if (image.rect().contains(p))
                best = std::max(best, Contrast(image.pixel(p), around));
        }
        weakest = std::min(weakest, best);
    };
    for (const double f : {0.25, 0.5, 0.75}) {
        const int x = r.left() + static_cast<int>(r.width() * f);
        const int y = r.top() + static_cast<int>(r.height() * f);
        probe({x, r.top()}, {0, 1});
        probe({x, r.bottom()}, {0, -1});
        probe({r.left(), y}, {1, 0});
        probe({r.right(), y}, {-1, 0});
    }
    return weakest;
}

// The strongest contrast of any pixel inside `r` with `around`: a mark (a check, a dot, an icon).
double MarkContrast(const QImage& image, const QRect& r, QRgb around) {
    double best = 1.0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (image.rect().contains(x, y))
                best = std::max(best, Contrast(image.pixel(x, y), around));
    return best;
}

double SpreadContrast(const QImage& image, const QRect& r) {
    double lightest = 0.0;
    double darkest = 1.0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (image.rect().contains(x, y)) {
                const double l = Luminance(image.pixel(x, y));
                lightest = std::max(lightest, l);
                darkest = std::min(darkest, l);
            }
    return (lightest + 0.05) / (darkest + 0.05);
}

QRect IndicatorRect(const QAbstractButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    const bool radio = qobject_cast<const QRadioButton*>(button) != nullptr;
    return button->style()->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator,
                                           &option, button);
}

void Settle() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class ContrastTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_work;
    std::unique_ptr<CVelkoraTarnwickDlg> m_filePage;
    int m_measured = 0;

    // Measures every visible control of `window` as it is drawn now; `state` names the picture.
    void MeasureWindow(QWidget* window, const QString& state) {
        Settle();
        const QImage image = window->grab().toImage();
        const QRgb page = PageColour(image);
        for (QWidget* w : window->findChildren<QWidget*>()) {
            if (!w->isVisibleTo(window) || w->objectName().startsWith(QLatin1String("qt_")))
                continue;
            const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
            const QString what = state + QLatin1Char('/') + w->objectName() +
                                 (w->isEnabled() ? QString() : QStringLiteral(" (disabled)"));
            if (auto* button = qobject_cast<QAbstractButton*>(w);
                button && (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w))) {
                const QRect indicator = IndicatorRect(button).translated(r.topLeft());
                Check(OutlineContrast(image, indicator, page, 3), what + QStringLiteral(" box"));
                if (button->isChecked()) {
                    // The mark against the box it sits in: the lightest against the darkest
                    // pixel within the ring.
                    Check(SpreadContrast(image, indicator.adjusted(3, 3, -3, -3)), what + QStringLiteral(" mark"));
                }
            } else if (qobject_cast<QToolButton*>(w)) {
                // An image button on the banner: its picture against the banner beside it.
                Check(MarkContrast(image, r, image.pixel(r.topLeft())), what);
            } else if (qobject_cast<QPushButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                       qobject_cast<QComboBox*>(w) || qobject_cast<QDateEdit*>(w) ||
                       qobject_cast<QTableWidget*>(w) || qobject_cast<QProgressBar*>(w)) {
                Check(OutlineContrast(image, r, page), what);
            }
        }
    }

    void Check(double contrast, const QString& what, double least = 3.0) {
        ++m_measured;
        QVERIFY2(contrast >= least, qPrintable(QStringLiteral("%1: %2:1").arg(what).arg(contrast, 0, 'f', 2)));
    }

    // The selected row's fill against the rest of the list's area, at the row's left end, where
    // no text is drawn.
    void MeasureSelection(QTableWidget* list, const QString& state) {
        Settle();
        const QImage image = list->viewport()->grab().toImage();
        const QRect row = list->visualRect(list->model()->index(list->currentRow(), 0));
        QVERIFY(row.isValid());
        const QRgb selected = image.pixel(row.left() + 1, row.center().y());
        const QRgb empty = image.pixel(image.width() - 2, image.height() - 2);
        Check(Contrast(selected, empty), state + QStringLiteral("/selection"));
    }

    CVelkoraDesPathDlg* OptionsPage() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* page = qobject_cast<CVelkoraDesPathDlg*>(w); page && page->isVisible())
                return page;
        return nullptr;
    }

    template <typename T> T* Child(QWidget* window, const char* name) {
        T* w = window->findChild<T*>(QString::fromLatin1(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_work.filePath(QStringLiteral("settings")));
        tarnwick::res::initResources();
        tarnwick::chrome::applyDarkStyle(*qApp);
        tarnwick::chrome::MessageBox::setTestMode(true);
        tarnwick::chrome::FileDialog::setTestMode(true);
        theApp.SetLogPlacement({std::filesystem::path(m_work.path().toStdString()), {}, {}});
        theApp.SetQuitHandler([] {});
        m_filePage = std::make_unique<CVelkoraTarnwickDlg>();
        m_filePage->SetNextPageFactory(ProgramNextPage());
        m_filePage->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_filePage.get()));
    }

    void cleanupTestCase() {
        if (CVelkoraDesPathDlg* page = OptionsPage())
            delete page;
        m_filePage.reset();
    }

    void filePage() {
        MeasureWindow(m_filePage.get(), QStringLiteral("file page, empty"));
        QStringList files;
        for (const char* name : {"a.pst", "b.pst", "c.pst"}) {
            files << m_work.filePath(QString::fromLatin1(name));
            QFile f(files.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(512, '\0'));
        }
        tarnwick::chrome::FileDialog::setNextFileNames(files);
        m_filePage->OnAddFiles();
        QTRY_VERIFY(!m_filePage->TaskActive());
        tarnwick::chrome::MessageBox::takeShown();
        QTableWidget* list = m_filePage->FileList();
        if (list->rowCount() == 0)
            QSKIP("the files were not taken");
        list->selectRow(1);
        list->setFocus();
        MeasureWindow(m_filePage.get(), QStringLiteral("file page, files"));
        MeasureSelection(list, QStringLiteral("file page"));
        // Focus moved through the buttons: each focus frame shows.
        for (QPushButton* button : m_filePage->findChildren<QPushButton*>()) {
            if (!button->isVisible() || !button->isEnabled() || !(button->focusPolicy() & Qt::TabFocus))
                continue;
            button->setFocus();
            MeasureWindow(m_filePage.get(), QStringLiteral("file page, focus on ") + button->objectName());
        }
    }

    void optionsPage() {
        m_filePage->OnNext();
        QTRY_VERIFY(OptionsPage() != nullptr);
        CVelkoraDesPathDlg* page = OptionsPage();
        QVERIFY(QTest::qWaitForWindowExposed(page));
        MeasureWindow(page, QStringLiteral("options page, start"));

        Child<QCheckBox>(page, "selectDateRangeCheckBox")->click();
        Child<QCheckBox>(page, "skipDuplicatesCheckBox")->click();
        Child<QCheckBox>(page, "recoverCheckBox")->click();
        MeasureWindow(page, QStringLiteral("options page, manual dates"));
        page->OnAdd(); // today to today is refused; a day's range is taken
        tarnwick::chrome::MessageBox::takeShown();
        auto* start = Child<QDateEdit>(page, "startDateEdit");
        start->setDate(start->date().addDays(-1));
        page->OnAdd();
        auto* ranges = Child<QTableWidget>(page, "rangeList");
        QCOMPARE(ranges->rowCount(), 1);
        ranges->selectRow(0);
        ranges->setFocus();
        MeasureWindow(page, QStringLiteral("options page, a range selected"));
        MeasureSelection(ranges, QStringLiteral("options page"));

        Child<QRadioButton>(page, "predefinedRadio")->click();
        MeasureWindow(page, QStringLiteral("options page, predefined period"));
        for (const char* name : {"outputPathEdit", "periodCombo", "outputFormCombo", "convertButton"}) {
            Child<QWidget>(page, name)->setFocus();
            MeasureWindow(page, QStringLiteral("options page, focus on ") + QString::fromLatin1(name));
        }

        // During a run: everything locked, the bar and Stop in sight.
        page->RunStartUpdate();
        page->SetProgressRange(0, 10);
        page->SetProgressPos(4);
        MeasureWindow(page, QStringLiteral("options page, running"));
        page->RunEndUpdate();
    }

    void imapAccountDialog() {
        CVelkoraDesPathDlg* page = OptionsPage();
        QVERIFY(page);
        CVelkoraImapDlg dialog(ImapAccountChoice{.address = QStringLiteral("imap.example.org"),
                                                 .user = QStringLiteral("jane"),
                                                 .prefix = {},
                                                 .starttls = true,
                                                 .caFile = {}},
                               page);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        MeasureWindow(&dialog, QStringLiteral("account dialog"));
        // Focus moved through every control: each focus frame shows.
        for (QWidget* w : dialog.findChildren<QWidget*>()) {
            if (!w->isVisible() || !(w->focusPolicy() & Qt::TabFocus) || w->objectName().startsWith(QLatin1String("qt_")))
                continue;
            w->setFocus();
            MeasureWindow(&dialog, QStringLiteral("account dialog, focus on ") + w->objectName());
        }
    }

    void calendarWeekendsReadAsText() {
        CVelkoraDesPathDlg* page = OptionsPage();
        QVERIFY(page);
        QCalendarWidget* calendar = Child<QDateEdit>(page, "startDateEdit")->calendarWidget();
        QVERIFY(calendar);
        calendar->ensurePolished(); // as it is when it drops down
        const QRgb base = calendar->palette().color(QPalette::Base).rgb();
        for (const Qt::DayOfWeek day : {Qt::Monday, Qt::Saturday, Qt::Sunday}) {
            QTextCharFormat format = calendar->weekdayTextFormat(day);
            const QRgb text = format.foreground().style() == Qt::NoBrush
                                  ? calendar->palette().color(QPalette::Text).rgb()
                                  : format.foreground().color().rgb();
            Check(Contrast(text, base), QStringLiteral("calendar day %1").arg(day), 4.5);
        }
    }

    void messageBoxCheckBox() {
        // The "Do not show again" box of a message, unticked and ticked.
        QMessageBox box(QMessageBox::Information, QStringLiteral("Velkora Tarnwick v1.0"), QStringLiteral("x"));
        auto* check = new QCheckBox(QStringLiteral("Do not show again"), &box);
        box.setCheckBox(check);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        MeasureWindow(&box, QStringLiteral("message box"));
        check->setChecked(true);
        MeasureWindow(&box, QStringLiteral("message box, ticked"));
        QVERIFY(m_measured > 100);
    }
};

QTEST_MAIN(ContrastTest)
#include "test_contrast.moc"
