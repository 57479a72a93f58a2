#include "ui/options/CVelkoraDesPathDlg.h"

#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "container/outputs.h"
#include "engine/convert_run.h"
#include "imap/imap_output.h"
#include "mailstore/pst_session.h"
#include "ui/chrome/BusyWork.h"
#include "run/run.h"
#include "ui/chrome/DialogUnits.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/HelpCommands.h"
#include "ui/chrome/MessageBox.h"
#include "ui/chrome/RecentFolders.h"
#include "ui/chrome/Shell.h"
#include "ui/chrome/TaskBridge.h"
#include "ui/chrome/WindowChrome.h"
#include "ui/chrome/WindowPlacement.h"
#include "ui/options/CVelkoraImapDlg.h"
#include "ui_CVelkoraDesPathDlg.h"

#include <QCloseEvent>
#include <QSettings>
#include <QCoreApplication>
#include <QDate>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QUrl>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace {

using tarnwick::chrome::FileDialog;
using tarnwick::chrome::MessageBox;

// The bar moves by itself only up to this position; a range that reaches it wraps to 0.
constexpr int64_t kAnimationEnd = 1000;

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::filesystem::path ToPath(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<size_t>(utf8.size())));
}

// The output forms in the order of the form list. The names are those the command line takes
// and the settings keep, so a form added later (an account) finds its place by name.
struct OutputForm {
    const char* name;
    container::Format format;
    bool account = false; // an IMAP account: its messages are the .eml bytes
};
constexpr OutputForm kOutputForms[] = {
    {"eml", container::Format::Eml},
    {"mbox", container::Format::Mbox},
    {"maildir", container::Format::Maildir},
    {"imap", container::Format::Eml, true},
};
const QString kFormKey = QStringLiteral("Output/Form");
const QString kSkipDuplicatesKey = QStringLiteral("Output/SkipDuplicates");
const QString kRecoverKey = QStringLiteral("Output/Recover");

// The file the chrome keeps the recent folders in.
std::unique_ptr<QSettings> AppSettings() {
    return std::make_unique<QSettings>(QString::fromUtf8(kSettingsName), QString::fromUtf8(kSettingsName));
}

bool IsExistingFolder(const QString& text) {
    if (text.isEmpty())
        return false;
    std::error_code ec;
    return std::filesystem::is_directory(ToPath(text), ec);
}

} // namespace

CVelkoraDesPathDlg::CVelkoraDesPathDlg(CVelkoraTarnwickApp& app, QWidget* filePage)
    : QDialog(filePage), m_app(app), m_pFilePage(filePage), m_ui(std::make_unique<Ui::CVelkoraDesPathDlg>()),
      m_created(filter::LocalDateTime::Now()), m_createSession(mailstore::CreatePstSession),
      m_bridge(std::make_unique<tarnwick::chrome::TaskBridge>()) {
    m_ui->setupUi(this);
    tarnwick::chrome::applyDialogUnits(this);
    // The template's height of a drop-down list includes its open list; the closed box is one line.
    m_ui->periodCombo->resize(m_ui->periodCombo->width(), m_ui->periodCombo->sizeHint().height());
    // The form was drawn for a narrower face than the desktop may give: a check box, radio button
    // or label whose text would be cut grows to the right as far as the text needs, and no further
    // than the next control on its line.
    const std::pair<QWidget*, QWidget*> texts[] = {{m_ui->selectDateRangeCheckBox, nullptr},
                                                   {m_ui->predefinedRadio, nullptr},
                                                   {m_ui->manualRadio, nullptr},
                                                   {m_ui->skipDuplicatesCheckBox, nullptr},
                                                   {m_ui->recoverCheckBox, nullptr},
                                                   {m_ui->startDateLabel, m_ui->startDateEdit},
                                                   {m_ui->endDateLabel, m_ui->endDateEdit}};
    for (const auto& [control, next] : texts) {
        int width = std::max(control->width(), control->sizeHint().width());
        if (next)
            width = std::min(width, next->x() - control->x());
        control->resize(width, control->height());
    }
    // The calendar drops down aligned with the picker's right edge, as the form asks.
    tarnwick::chrome::alignCalendarRight(m_ui->startDateEdit);
    tarnwick::chrome::alignCalendarRight(m_ui->endDateEdit);
    m_progressTimer.setInterval(kProgressTimerMs);
    ConnectControls();
    OnInitDialog();
}

CVelkoraDesPathDlg::CVelkoraDesPathDlg(QWidget* filePage) : CVelkoraDesPathDlg(theApp, filePage) {}

CVelkoraDesPathDlg::~CVelkoraDesPathDlg() {
    // Only an ending program gets here with a run under way (every way off the page refuses while
    // one runs): stop it, let go of the calls it waits on, and wait for it to notice.
    if (m_worker.joinable()) {
        if (IsRunning())
            m_app.m_running = 0;
        m_bridge->abandon();
        m_worker.join();
    }
}

void CVelkoraDesPathDlg::ConnectControls() {
    Ui::CVelkoraDesPathDlg& ui = *m_ui;
    connect(ui.selectDateRangeCheckBox, &QCheckBox::clicked, this, &CVelkoraDesPathDlg::OnSelectDateRange);
    connect(ui.manualRadio, &QRadioButton::clicked, this, &CVelkoraDesPathDlg::OnManualMode);
    connect(ui.predefinedRadio, &QRadioButton::clicked, this, &CVelkoraDesPathDlg::OnPredefinedMode);
    connect(ui.addButton, &QPushButton::clicked, this, &CVelkoraDesPathDlg::OnAdd);
    connect(ui.removeButton, &QPushButton::clicked, this, &CVelkoraDesPathDlg::OnRemove);
    connect(ui.browseButton, &QPushButton::clicked, this, &CVelkoraDesPathDlg::OnBrowse);
    connect(ui.backButton, &QPushButton::clicked, this, &CVelkoraDesPathDlg::OnBack);
    connect(ui.closeButton, &QPushButton::clicked, this, &CVelkoraDesPathDlg::OnClose);
    connect(ui.convertButton, &QPushButton::clicked, this, &CVelkoraDesPathDlg::OnConvert);
    connect(ui.stopButton, &QPushButton::clicked, this, &CVelkoraDesPathDlg::OnStop);
    connect(&m_progressTimer, &QTimer::timeout, this, &CVelkoraDesPathDlg::OnProgressTimer);
    connect(ui.outputFormCombo, &QComboBox::activated, this, &CVelkoraDesPathDlg::OnOutputForm);
    connect(ui.skipDuplicatesCheckBox, &QCheckBox::clicked, this, [this] { SaveOutputChoices(); });
    connect(ui.recoverCheckBox, &QCheckBox::clicked, this, [this] { SaveOutputChoices(); });
    // A list view's selection mark: the row last selected stays marked when the selection goes.
    connect(ui.rangeList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) {
                if (!selected.indexes().isEmpty())
                    m_nSelectionMark = selected.indexes().first().row();
            });
}

void CVelkoraDesPathDlg::OnInitDialog() {
    Ui::CVelkoraDesPathDlg& ui = *m_ui;
    // The chrome also swallows Enter and Escape, so neither confirms nor closes the page.
    tarnwick::chrome::WindowChrome::install(this, true)
        ->setUpPage(
            {ui.bannerLabel, ui.minimizeButton, ui.captionCloseButton, ui.helpButton}, [this] { OnClose(); },
            [this](int command) { tarnwick::chrome::DispatchHelpCommand(command, this); });

    m_app.m_dateRanges.Clear();
    ui.manualRadio->setChecked(true);
    OnManualMode();

    ui.rangeList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ui.rangeList->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    ui.rangeList->setColumnWidth(0, 200);
    ui.rangeList->setColumnWidth(1, 200);

    ui.periodCombo->setCurrentIndex(0);
    setWindowTitle(QString::fromUtf8(kAppTitle));

    // The pickers edit the date only; both keep the page's creation time of day.
    const QDate today(m_created.Year(), m_created.Month(), m_created.Day());
    ui.startDateEdit->setDate(today);
    ui.endDateEdit->setDate(today);

    ui.stopButton->hide();
    ui.progressBar->hide();
    m_nProgressPos = 0;
    ShowProgress();

    ui.selectDateRangeCheckBox->setChecked(false);
    OnSelectDateRange();

    // Read aloud as what they choose; the list's items speak for themselves.
    ui.outputFormCombo->setAccessibleName(tr("Output form"));
    ui.outputFormCombo->setAccessibleDescription(ui.outputFormCombo->toolTip());
    ui.skipDuplicatesCheckBox->setAccessibleName(ui.skipDuplicatesCheckBox->text());
    ui.skipDuplicatesCheckBox->setAccessibleDescription(ui.skipDuplicatesCheckBox->toolTip());
    ui.recoverCheckBox->setAccessibleName(ui.recoverCheckBox->text());
    ui.recoverCheckBox->setAccessibleDescription(ui.recoverCheckBox->toolTip());
    LoadOutputChoices();
}

void CVelkoraDesPathDlg::LoadOutputChoices() {
    const auto settings = AppSettings();
    const QString form = settings->value(kFormKey).toString();
    int index = 0; // an unknown or missing form: the .eml files the page always wrote
    for (int i = 0; i < static_cast<int>(std::size(kOutputForms)); ++i)
        if (form == QLatin1String(kOutputForms[i].name))
            index = i;
    m_ui->outputFormCombo->setCurrentIndex(index);
    m_nFormIndex = index;
    ShowOutputForm();
    m_ui->skipDuplicatesCheckBox->setChecked(settings->value(kSkipDuplicatesKey, false).toBool());
    m_ui->recoverCheckBox->setChecked(settings->value(kRecoverKey, false).toBool());
}

void CVelkoraDesPathDlg::SaveOutputChoices() const {
    const auto settings = AppSettings();
    const int index = std::clamp(m_ui->outputFormCombo->currentIndex(), 0, static_cast<int>(std::size(kOutputForms)) - 1);
    settings->setValue(kFormKey, QString::fromLatin1(kOutputForms[index].name));
    settings->setValue(kSkipDuplicatesKey, m_ui->skipDuplicatesCheckBox->isChecked());
    settings->setValue(kRecoverKey, m_ui->recoverCheckBox->isChecked());
}

void CVelkoraDesPathDlg::EnableOutputChoices(bool enable) {
    m_ui->outputFormCombo->setEnabled(enable);
    m_ui->skipDuplicatesCheckBox->setEnabled(enable);
    m_ui->recoverCheckBox->setEnabled(enable);
}

bool CVelkoraDesPathDlg::IsAccountForm() const {
    const int index = std::clamp(m_ui->outputFormCombo->currentIndex(), 0, static_cast<int>(std::size(kOutputForms)) - 1);
    return kOutputForms[index].account;
}

void CVelkoraDesPathDlg::OnOutputForm(int index) {
    // Choosing the account (again) asks for it; cancelling keeps the form there was.
    if (IsAccountForm() && !ChooseAccount()) {
        m_ui->outputFormCombo->setCurrentIndex(m_nFormIndex);
        return;
    }
    m_nFormIndex = index;
    ShowOutputForm();
    SaveOutputChoices();
}

bool CVelkoraDesPathDlg::ChooseAccount() {
    const auto settings = AppSettings();
    CVelkoraImapDlg dialog(ImapAccountChoice::Load(*settings), this);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    dialog.Choice().Save(*settings);
    ShowOutputForm();
    return true;
}

void CVelkoraDesPathDlg::ShowOutputForm() {
    // The edit names the destination: a folder the user may type, or the account, which only
    // its dialog changes. The folder comes back when a file form is chosen again.
    QLineEdit& edit = *m_ui->outputPathEdit;
    if (!IsAccountForm()) {
        if (edit.isReadOnly()) {
            edit.setReadOnly(false);
            edit.setText(m_strFolderText);
        }
        edit.setAccessibleDescription(tr("The folder the converted items are saved in"));
        return;
    }
    if (!edit.isReadOnly())
        m_strFolderText = edit.text();
    edit.setReadOnly(true);
    const auto account = ImapAccountChoice::Load(*AppSettings()).Account();
    edit.setText(account ? FromUtf8(account->Url()) : QString());
    edit.setAccessibleDescription(tr("The IMAP account the converted items are uploaded into; \"...\" changes it"));
}

bool CVelkoraDesPathDlg::OpenAccountOutput() {
    auto account = ImapAccountChoice::Load(*AppSettings()).Account();
    if (!account) {
        // None chosen yet (the settings named the form alone): the dialog asks for it now.
        if (!ChooseAccount())
            return false;
        account = ImapAccountChoice::Load(*AppSettings()).Account();
        if (!account)
            return false;
    }
    std::optional<std::string> password = CVelkoraImapDlg::RememberedPassword(*account);
    if (!password)
        password = CVelkoraImapDlg::AskPassword(this, *account);
    if (!password)
        return false;
    engine::RunOptions options = RunOptionsFor(FromUtf8(account->Url()));
    if (const QString caFile = ImapAccountChoice::Load(*AppSettings()).caFile; !caFile.isEmpty())
        options.account.caFile = caFile.toStdString();
    const bool skipDuplicates = options.skipDuplicates;
    // The upload stops when the flag drops, so it is up from the login on.
    m_app.m_running = 1;
    // The login may wait long on a server that does not answer: off the GUI thread. The secret
    // was asked for here, so the run takes it as given.
    std::expected<std::unique_ptr<run::Run>, std::string> run = std::unexpected(std::string());
    tarnwick::chrome::WithoutFreezing([&] {
        run = run::Run::Open(std::move(options), m_app.m_running,
                             [&]() -> std::expected<std::string, std::string> { return *password; });
    });
    if (!run) {
        m_app.m_running = 0;
        // Asked again next time: a refused password must not be tried again unseen.
        CVelkoraImapDlg::ForgetPassword(*account);
        std::fill(password->begin(), password->end(), '\0');
        PageMessage(FromUtf8(run.error()));
        m_strDesPath.clear();
        return false;
    }
    CVelkoraImapDlg::RememberPassword(*account, *password);
    std::fill(password->begin(), password->end(), '\0');
    m_run = std::move(*run);
    m_bAccountRun = true;
    m_bRunSkipsDuplicates = skipDuplicates;
    m_strDesPath = m_run->WorkFolder() + static_cast<char>(std::filesystem::path::preferred_separator);
    m_accountEnd.clear();
    return true;
}

engine::RunOptions CVelkoraDesPathDlg::RunOptionsFor(const QString& path) const {
    engine::RunOptions options;
    for (const QString& file : m_app.FilePaths())
        options.files.push_back(file.toStdString());
    options.output = path.toStdString();
    const int form = std::clamp(m_ui->outputFormCombo->currentIndex(), 0, static_cast<int>(std::size(kOutputForms)) - 1);
    options.format = kOutputForms[form].format;
    options.skipDuplicates = m_ui->skipDuplicatesCheckBox->isChecked();
    options.recover = m_ui->recoverCheckBox->isChecked();
    return options;
}

void CVelkoraDesPathDlg::closeEvent(QCloseEvent* event) {
    // A system close request is the close handler's to answer; it ends the program itself.
    event->ignore();
    OnClose();
}

void CVelkoraDesPathDlg::reject() {
    // Escape (and anything else that would cancel the page) does nothing; only the buttons act.
}

bool CVelkoraDesPathDlg::IsRunning() const {
    return m_app.m_running.load() == 1;
}

void CVelkoraDesPathDlg::PageMessage(const QString& text) {
    MessageBox::information(this, QString::fromUtf8(kAppTitle), text);
}

// --- Date controls ----------------------------------------------------------------------------

void CVelkoraDesPathDlg::EnableDateControls(bool enable) {
    Ui::CVelkoraDesPathDlg& ui = *m_ui;
    for (QWidget* control : {static_cast<QWidget*>(ui.predefinedRadio), static_cast<QWidget*>(ui.periodCombo),
                             static_cast<QWidget*>(ui.manualRadio), static_cast<QWidget*>(ui.startDateEdit),
                             static_cast<QWidget*>(ui.endDateEdit), static_cast<QWidget*>(ui.addButton),
                             static_cast<QWidget*>(ui.removeButton), static_cast<QWidget*>(ui.rangeList)})
        control->setEnabled(enable);
}

void CVelkoraDesPathDlg::OnSelectDateRange() {
    if (m_ui->selectDateRangeCheckBox->isChecked()) {
        EnableDateControls(true);
        m_ui->manualRadio->setChecked(true);
        OnManualMode();
    } else {
        // Greying out only: the mode, the period and the ranges stay for the next run.
        EnableDateControls(false);
    }
}

void CVelkoraDesPathDlg::OnManualMode() {
    Ui::CVelkoraDesPathDlg& ui = *m_ui;
    ui.periodCombo->setCurrentIndex(0);
    m_app.m_dateRanges.Clear();
    ui.rangeList->setRowCount(0);
    m_nSelectionMark = -1;
    ui.predefinedRadio->setChecked(false);
    ui.periodCombo->setEnabled(false);
    ui.manualRadio->setChecked(true);
    ui.startDateEdit->setEnabled(true);
    ui.endDateEdit->setEnabled(true);
    ui.rangeList->setEnabled(true);
    ui.addButton->setEnabled(true);
    ui.removeButton->setEnabled(true);
}

void CVelkoraDesPathDlg::OnPredefinedMode() {
    Ui::CVelkoraDesPathDlg& ui = *m_ui;
    ui.rangeList->setRowCount(0);
    m_nSelectionMark = -1;
    m_app.m_dateRanges.Clear();
    ui.predefinedRadio->setChecked(true);
    ui.periodCombo->setEnabled(true);
    ui.manualRadio->setChecked(false);
    ui.startDateEdit->setEnabled(false);
    ui.endDateEdit->setEnabled(false);
    ui.rangeList->setEnabled(false);
    ui.addButton->setEnabled(false);
    ui.removeButton->setEnabled(false);
}

filter::LocalDateTime CVelkoraDesPathDlg::PickerValue(bool end) const {
    const QDate date = (end ? m_ui->endDateEdit : m_ui->startDateEdit)->date();
    return filter::LocalDateTime(date.year(), date.month(), date.day(), m_created.Hour(), m_created.Minute(),
                                 m_created.Second());
}

void CVelkoraDesPathDlg::OnAdd() {
    QTableWidget& list = *m_ui->rangeList;
    std::vector<filter::RangeTexts> rows;
    rows.reserve(static_cast<size_t>(list.rowCount()));
    for (int row = 0; row < list.rowCount(); ++row)
        rows.push_back({list.item(row, 0)->text().toStdString(), list.item(row, 1)->text().toStdString()});

    const filter::DateRange range{PickerValue(false), PickerValue(true)};
    switch (m_app.m_dateRanges.AddManualRange(range.start, range.end, rows)) {
    case filter::AddOutcome::Reversed:
    case filter::AddOutcome::Invalid:
        PageMessage(FromUtf8(std::string(filter::kReversedRangeText)));
        return;
    case filter::AddOutcome::Duplicate:
        PageMessage(FromUtf8(std::string(filter::kDuplicateRangeText)));
        return;
    case filter::AddOutcome::Added:
        break;
    }
    const filter::RangeTexts texts = filter::DisplayTexts(range);
    const int row = list.rowCount();
    list.insertRow(row);
    list.setItem(row, 0, new QTableWidgetItem(FromUtf8(texts.start)));
    list.setItem(row, 1, new QTableWidgetItem(FromUtf8(texts.end)));
}

void CVelkoraDesPathDlg::OnRemove() {
    QTableWidget& list = *m_ui->rangeList;
    if (list.rowCount() == 0) {
        PageMessage(QStringLiteral("No item is present in the list to remove."));
        return;
    }
    const int mark = m_nSelectionMark;
    if (mark < 0 || mark >= list.rowCount()) {
        PageMessage(QStringLiteral("Please select item in the list to remove."));
        return;
    }
    list.removeRow(mark);
    m_app.m_dateRanges.RemoveManualRange(static_cast<size_t>(mark));
    m_nSelectionMark = -1;
}

// --- Output folder, pages, close ----------------------------------------------------------------

void CVelkoraDesPathDlg::OnBrowse() {
    if (IsRunning()) {
        MessageBox::information(this, CVelkoraTarnwickApp::AppName(),
                                QStringLiteral("Please wait while email converting process is in progress."));
        return;
    }
    // The folder chosen last time; else the desktop, as the shell's browser would, where there is one.
    QString start = tarnwick::chrome::recentFolder(tarnwick::chrome::RecentFolder::Output);
    if (IsAccountForm()) {
        // The edit names the account: "..." is the way to change it.
        ChooseAccount();
        return;
    }
    if (start.isEmpty())
        start = tarnwick::chrome::desktopOrHome();
    const QString chosen =
        FileDialog::getExistingDirectory(this, QStringLiteral("Select location to select file(s)."), start);
    const QString folder = chosen.trimmed();
    if (IsExistingFolder(folder)) {
        m_ui->outputPathEdit->setText(folder);
        tarnwick::chrome::rememberFolder(tarnwick::chrome::RecentFolder::Output, folder);
    }
}

void CVelkoraDesPathDlg::OnBack() {
    if (IsRunning()) {
        PageMessage(QStringLiteral("Please wait for the running process."));
        return;
    }
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    // The file page comes back where this page is, not where it was left.
    if (m_pFilePage)
        tarnwick::chrome::replaceWindow(this, m_pFilePage);
    hide();
    deleteLater();
    QGuiApplication::restoreOverrideCursor();
}

void CVelkoraDesPathDlg::OnClose() {
    if (IsRunning()) {
        PageMessage(QStringLiteral("Please stop the running process to close the application."));
        return;
    }
    if (MessageBox::question(this, QString::fromUtf8(kAppTitle),
                             QStringLiteral("Do you want to close the application?")) != MessageBox::Yes)
        return;
    m_app.EndProgram();
}

// --- Conversion start and stop ------------------------------------------------------------------

void CVelkoraDesPathDlg::OnConvert() {
    // A run that has cleared its flag may still be showing its completion message; its thread
    // has to end before another can start.
    if (IsRunning() || !m_bWorkerEnded) {
        PageMessage(QStringLiteral("Please wait for the running process."));
        return;
    }
    if (IsAccountForm()) {
        // Logged in before the run starts, so a refused login or an untrusted server starts nothing.
        if (!OpenAccountOutput())
            return;
        if (m_ui->predefinedRadio->isChecked())
            m_app.m_dateRanges.BuildPredefinedPeriod(m_ui->periodCombo->currentIndex(),
                                                     filter::LocalDateTime::Now());
        StartWorker();
        return;
    }
    m_bAccountRun = false;
    QString path = m_ui->outputPathEdit->text();
    if (!IsExistingFolder(path)) {
        PageMessage(QStringLiteral("Please select valid folder path to process conversion."));
        m_strDesPath.clear();
        return;
    }
    // The output is made before the run is started, so a folder it cannot use is refused here.
    engine::RunOptions options = RunOptionsFor(path);
    const bool skipDuplicates = options.skipDuplicates;
    auto run = run::Run::Open(std::move(options), m_app.m_running);
    if (run) {
        if (auto made = (*run)->MakeFolderOutput(); !made)
            run = std::unexpected(made.error());
    }
    if (!run) {
        PageMessage(FromUtf8(run.error()));
        m_strDesPath.clear();
        return;
    }
    m_run = std::move(*run);
    m_bRunSkipsDuplicates = skipDuplicates;
    m_app.m_running = 1;
    // A folder typed into the edit counts as used as much as one picked with "...".
    tarnwick::chrome::rememberFolder(tarnwick::chrome::RecentFolder::Output, path);
    if (!path.endsWith(QChar(std::filesystem::path::preferred_separator)))
        path += QChar(std::filesystem::path::preferred_separator);
    m_strDesPath = path.toStdString();
    if (m_ui->predefinedRadio->isChecked())
        m_app.m_dateRanges.BuildPredefinedPeriod(m_ui->periodCombo->currentIndex(),
                                                 filter::LocalDateTime::Now());
    StartWorker();
}

void CVelkoraDesPathDlg::OnStop() {
    if (!IsRunning())
        return;
    if (MessageBox::informationQuestion(this, CVelkoraTarnwickApp::AppName(),
                                        QStringLiteral("Are you sure to stop the conversion of files?")) ==
        MessageBox::Yes)
        m_app.m_running = 0;
}

void CVelkoraDesPathDlg::OnProgressTimer() {
    if (m_nProgressPos == kAnimationEnd) {
        m_nProgressLower = 0;
        m_nProgressUpper = kAnimationEnd;
        m_nProgressPos = 0;
    } else if (m_nProgressPos < kAnimationEnd) {
        m_nProgressPos =
            std::clamp(m_nProgressPos + 1, m_nProgressLower, std::max(m_nProgressLower, m_nProgressUpper));
    }
    ShowProgress();
}

void CVelkoraDesPathDlg::ShowProgress() {
    QProgressBar& bar = *m_ui->progressBar;
    const int64_t span = m_nProgressUpper - m_nProgressLower;
    if (span <= 0) {
        bar.setRange(0, 1);
        bar.setValue(0);
        return;
    }
    // The widget counts in int; scale a larger range down rather than wrap it.
    const int64_t limit = std::numeric_limits<int>::max();
    const int64_t divisor = span > limit ? span / limit + 1 : 1;
    bar.setRange(0, static_cast<int>(span / divisor));
    bar.setValue(static_cast<int>((m_nProgressPos - m_nProgressLower) / divisor));
}

void CVelkoraDesPathDlg::ShowStatus() {
    // The run's texts end in CR LF and a blank, as its log lines do; the one-line label shows
    // them without the line break and ends what does not fit with an ellipsis.
    QString shown = m_statusText;
    shown.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    while (shown.endsWith(QLatin1Char(' ')))
        shown.chop(1);
    m_ui->statusLabel->setText(shown);
    m_ui->statusLabel->setToolTip(shown);
}

void CVelkoraDesPathDlg::StartWorker() {
    if (m_worker.joinable())
        m_worker.join(); // ended already: setting m_bWorkerEnded was its last step
    m_bWorkerEnded = false;
    m_bRunEnded = false;
    m_completionText.reset();
    try {
        // A session put by a test is used as it is; the product's follows the run's options.
        engine::SessionFactory given = m_bProductSession ? engine::SessionFactory() : m_createSession;
        m_worker = std::thread([this, run = m_run.get(), given = std::move(given)] {
            const engine::RunSummary summary = run->Convert(
                {.page = *this, .log = m_app.m_logFile, .dateRanges = m_app.m_dateRanges, .createSession = given});
            for (const std::string& problem : run->Problems())
                m_app.m_logFile.AppendLine(problem);
            // A stop asked for by the user is no failure of the account.
            QString accountEnd;
            if (const auto& end = run->AccountEnd(); end && end->kind != imap::ErrorKind::Stopped)
                accountEnd = FromUtf8(end->text);
            OnGuiThread([this, &summary, &accountEnd] {
                m_accountEnd = accountEnd;
                if (auto text = std::exchange(m_completionText, std::nullopt))
                    CompletionMessage(*text, summary);
            });
            m_bWorkerEnded = true;
        });
    } catch (const std::system_error& error) {
        // No thread, no run: the flag must not stay up, or every handler would refuse for good.
        m_run.reset();
        m_bWorkerEnded = true;
        m_app.m_running = 0;
        PageMessage(QString::fromLocal8Bit(error.what()));
        return;
    }
    ++m_nRunsStarted;
}

// --- The page interface -------------------------------------------------------------------------

void CVelkoraDesPathDlg::OnGuiThread(std::function<void()> fn) {
    m_bridge->call(std::move(fn));
}

void CVelkoraDesPathDlg::SetStatusText(const std::string& text) {
    OnGuiThread([this, text = FromUtf8(text)] { DoSetStatusText(text); });
}

void CVelkoraDesPathDlg::SetProgressPos(int64_t pos) {
    OnGuiThread([this, pos] { DoSetProgressPos(pos); });
}

void CVelkoraDesPathDlg::SetProgressRange(int64_t lower, int64_t upper) {
    OnGuiThread([this, lower, upper] { DoSetProgressRange(lower, upper); });
}

void CVelkoraDesPathDlg::StartProgressTimer() {
    OnGuiThread([this] { m_progressTimer.start(); });
}

void CVelkoraDesPathDlg::StopProgressTimer() {
    OnGuiThread([this] { m_progressTimer.stop(); });
}

void CVelkoraDesPathDlg::RunStartUpdate() {
    OnGuiThread([this] { DoRunStartUpdate(); });
}

void CVelkoraDesPathDlg::RunEndUpdate() {
    OnGuiThread([this] { DoRunEndUpdate(); });
}

void CVelkoraDesPathDlg::ShowMessage(const std::string& text) {
    OnGuiThread([this, text = FromUtf8(text)] {
        // The completion message waits for the figures, which are final once the run returns.
        if (std::exchange(m_bRunEnded, false))
            m_completionText = text;
        else
            PageMessage(text);
    });
}

QString CVelkoraDesPathDlg::SummaryText(const engine::RunSummary& summary, bool skipDuplicates) {
    if (!summary.started)
        return {};
    using engine::FolderSummary;
    const uint64_t items = summary.Total(&FolderSummary::items);
    const size_t files = summary.files.size();
    // The figures the command line prints, one to a line so that the box stays narrow.
    QStringList lines;
    lines << tr("Saved: %1 of %2 %3 from %4 %5")
                 .arg(summary.Total(&FolderSummary::saved))
                 .arg(items)
                 .arg(items == 1 ? tr("item") : tr("items"))
                 .arg(files)
                 .arg(files == 1 ? tr("file") : tr("files"));
    lines << tr("Filtered out by date: %1").arg(summary.Total(&FolderSummary::filtered));
    lines << tr("Skipped: %1").arg(summary.Total(&FolderSummary::skipped));
    lines << tr("Could not be read: %1").arg(summary.Total(&FolderSummary::unreadable));
    lines << tr("Saved damaged: %1").arg(summary.Total(&FolderSummary::damaged));
    lines << tr("Could not be saved: %1").arg(summary.Total(&FolderSummary::failed));
    if (skipDuplicates)
        lines << tr("Already converted, not saved again: %1").arg(summary.Total(&FolderSummary::duplicates));
    return lines.join(QLatin1Char('\n'));
}

void CVelkoraDesPathDlg::CompletionMessage(const QString& text, const engine::RunSummary& summary) {
    QString shown = text;
    if (const QString figures = SummaryText(summary, m_bRunSkipsDuplicates); !figures.isEmpty())
        shown += QStringLiteral("\n\n") + figures;
    if (!m_accountEnd.isEmpty())
        shown += QStringLiteral("\n\n") + std::exchange(m_accountEnd, QString());
    // The log stays open for the next run: what it holds so far is written out for a viewer.
    const bool haveLog = m_app.m_logFile.IsOpen() && m_app.m_logFile.Flush();
    const QString logPath = haveLog ? FromUtf8(m_app.m_logFile.Path().string()) : QString();
    // An account has no folder here to open: its mail program shows it.
    switch (MessageBox::informationWithActions(this, QString::fromUtf8(kAppTitle), shown,
                                               m_bAccountRun ? QString() : tr("Open output folder"),
                                               haveLog ? tr("Open run log") : QString())) {
    case MessageBox::Action:
        tarnwick::chrome::Shell::openOrSay(this, QUrl::fromLocalFile(FromUtf8(m_strDesPath)));
        break;
    case MessageBox::SecondAction:
        tarnwick::chrome::Shell::openOrSay(this, QUrl::fromLocalFile(logPath));
        break;
    default:
        break;
    }
}

void CVelkoraDesPathDlg::DoSetStatusText(const QString& text) {
    m_statusText = text;
    ShowStatus();
    emit statusChanged(text);
}

void CVelkoraDesPathDlg::DoSetProgressPos(int64_t pos) {
    // As a list view's bar does: a position outside the range stops at its end.
    m_nProgressPos = std::clamp(pos, m_nProgressLower, std::max(m_nProgressLower, m_nProgressUpper));
    ShowProgress();
}

void CVelkoraDesPathDlg::DoSetProgressRange(int64_t lower, int64_t upper) {
    m_nProgressLower = lower;
    m_nProgressUpper = upper;
    m_nProgressPos = std::clamp(m_nProgressPos, lower, std::max(lower, upper));
    ShowProgress();
}

void CVelkoraDesPathDlg::DoRunStartUpdate() {
    Ui::CVelkoraDesPathDlg& ui = *m_ui;
    ui.progressBar->show();
    ui.stopButton->show();
    ui.outputPathEdit->setEnabled(false);
    EnableOutputChoices(false);
    ui.selectDateRangeCheckBox->setEnabled(false);
    if (!ui.selectDateRangeCheckBox->isChecked())
        OnSelectDateRange();
    else
        EnableDateControls(false);
}

void CVelkoraDesPathDlg::DoRunEndUpdate() {
    Ui::CVelkoraDesPathDlg& ui = *m_ui;
    m_app.m_running = 0;
    m_bRunEnded = true;
    ui.outputPathEdit->setEnabled(true);
    EnableOutputChoices(true);
    ui.stopButton->hide();
    ui.progressBar->hide();
    ui.selectDateRangeCheckBox->setEnabled(true);
    if (!ui.selectDateRangeCheckBox->isChecked())
        OnSelectDateRange();
    else
        EnableDateControls(true);
}
