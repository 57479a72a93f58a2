/*
 * Lets the user describe an IMAP account, try it out and accept it as the place a conversion
 * writes to. The text in the controls is gathered into an ImapAccountChoice, which loads from and
 * saves to the settings and turns itself into an imap::Account by building an account URL and
 * parsing it. Both OK and the test button go through that conversion first, so a bad address gives
 * the same message from either. Passwords take a separate path: they sit in a process-wide map
 * keyed by the account's identity and are not part of the choice, so saving the choice does not
 * write them to the settings.
 */
#include "ui/options/CVelkoraImapDlg.h"

#include "imap/connection.h"
#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "ui/chrome/BusyWork.h"
#include "ui/chrome/FileDialog.h"
#include "ui/chrome/MessageBox.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <csignal>
#include <map>

namespace {

using tarnwick::chrome::MessageBox;

// Load and Save share these keys, so renaming one makes the value already stored under the old
// name read back as empty.
const QString kAddressKey = QStringLiteral("Imap/Address");
const QString kUserKey = QStringLiteral("Imap/User");
const QString kPrefixKey = QStringLiteral("Imap/Prefix");
const QString kSecurityKey = QStringLiteral("Imap/Security");
const QString kCaFileKey = QStringLiteral("Imap/CaFile");
// The settings name the security by the command line's schemes.
const QString kImaps = QStringLiteral("imaps");
// Load compares with this word alone: a missing or unknown security value therefore reads as
// imaps.
const QString kStarttls = QStringLiteral("starttls");

// A test connection should not hold the dialog as long as a run waits on a busy server.
constexpr int kTestTimeoutSeconds = 30;

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The passwords of this process, by account identity; a run's thread never touches them.
std::map<std::string, std::string>& Passwords() {
    // Built on first use and kept until the process ends. No lock guards the map, so its callers
    // have to stay on one thread.
    static std::map<std::string, std::string> passwords;
    return passwords;
}

void Wipe(std::string& secret) {
    // The overwrite has to come before clear(), which sets the length to zero and would leave the
    // fill an empty range with the old characters still in the buffer.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

void Wipe(QLineEdit* edit) {
    // A password edit keeps no undo history, so clearing it is all the widget holds.
    edit->clear();
}

// A label bound to its field, and the field named and described for screen readers.
void Describe(QFormLayout* form, const QString& label, QWidget* field, const QString& description,
              QWidget* labelFor = nullptr) {
    auto* text = new QLabel(label);
    // The buddy is what makes the label's & shortcut move the focus. For a row built from several
    // widgets, `field` is the container, which is no use as a focus target, so `labelFor` names
    // the edit inside it.
    text->setBuddy(labelFor ? labelFor : field);
    form->addRow(text, field);
    QWidget* named = labelFor ? labelFor : field;
    // The accessible name is the label without its shortcut mark and closing colon: "Se&curity:"
    // becomes "Security".
    QString name = label;
    name.remove(QLatin1Char('&'));
    if (name.endsWith(QLatin1Char(':')))
        name.chop(1);
    named->setAccessibleName(name);
    named->setAccessibleDescription(description);
    named->setToolTip(description);
}

} // namespace

// --- What the settings keep ---------------------------------------------------------------------

ImapAccountChoice ImapAccountChoice::Load(const QSettings& settings) {
    // On a first start the keys are absent and value() gives invalid variants, which turn into
    // empty strings. The result is then an empty account with STARTTLS off.
    ImapAccountChoice choice;
    choice.address = settings.value(kAddressKey).toString();
    choice.user = settings.value(kUserKey).toString();
    choice.prefix = settings.value(kPrefixKey).toString();
    choice.starttls = settings.value(kSecurityKey).toString() == kStarttls;
    choice.caFile = settings.value(kCaFileKey).toString();
    return choice;
}

void ImapAccountChoice::Save(QSettings& settings) const {
    settings.setValue(kAddressKey, address);
    settings.setValue(kUserKey, user);
    settings.setValue(kPrefixKey, prefix);
    settings.setValue(kSecurityKey, starttls ? kStarttls : kImaps);
    settings.setValue(kCaFileKey, caFile);
}

// Checks run in order and the first failure is returned as text for the user. Nothing is contacted
// here; success means only that the account is well formed.
std::expected<imap::Account, std::string> ImapAccountChoice::Account() const {
    const QString host = address.trimmed();
    if (host.isEmpty())
        return std::unexpected(std::string("Please enter the server's address."));
    if (user.isEmpty())
        return std::unexpected(std::string("Please enter the user of the account."));
    // The address is a host and a port only: what would end the authority or start a path is not.
    for (const QChar c : host)
        if (c == QLatin1Char('/') || c == QLatin1Char('@') || c == QLatin1Char('?') || c == QLatin1Char('#') ||
            c.isSpace())
            return std::unexpected("The server's address \"" + host.toStdString() + "\" is not host[:port].");
    // The same address text the command line takes, so the two cannot read an account differently.
    QByteArray url = starttls ? "imap://" : "imaps://";
    url += QUrl::toPercentEncoding(user) + '@' + host.toUtf8();
    // Levels are encoded one at a time so that the slashes between them stay separators. Empty
    // parts are dropped: "Mail//Old items/" adds "/Mail/Old%20items".
    for (const QString& level : prefix.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        url += '/' + QUrl::toPercentEncoding(level.trimmed());
    return imap::ParseAccountUrl(std::string_view(url.constData(), static_cast<size_t>(url.size())));
}

// --- The dialog ---------------------------------------------------------------------------------

CVelkoraImapDlg::CVelkoraImapDlg(const ImapAccountChoice& choice, QWidget* parent)
    : QDialog(parent), m_pAddress(new QLineEdit(choice.address)), m_pUser(new QLineEdit(choice.user)),
      m_pPrefix(new QLineEdit(choice.prefix)), m_pSecurity(new QComboBox), m_pCaFile(new QLineEdit(choice.caFile)),
      m_pCaFileButton(new QPushButton(QStringLiteral("..."))), m_pPassword(new QLineEdit),
      m_pTest(new QPushButton(tr("&Test connection"))), m_pTlsState(new QLabel) {
    setObjectName(QStringLiteral("imapAccountDialog"));
    setWindowTitle(tr("IMAP account"));
    m_pAddress->setObjectName(QStringLiteral("addressEdit"));
    m_pUser->setObjectName(QStringLiteral("userEdit"));
    m_pPrefix->setObjectName(QStringLiteral("prefixEdit"));
    m_pSecurity->setObjectName(QStringLiteral("securityCombo"));
    m_pCaFile->setObjectName(QStringLiteral("caFileEdit"));
    m_pCaFileButton->setObjectName(QStringLiteral("caFileButton"));
    m_pPassword->setObjectName(QStringLiteral("passwordEdit"));
    m_pTest->setObjectName(QStringLiteral("testButton"));
    m_pTlsState->setObjectName(QStringLiteral("tlsStateLabel"));

    m_pAddress->setPlaceholderText(QStringLiteral("imap.example.com:993"));
    // No plain-text choice: the password never crosses the network unencrypted.
    m_pSecurity->addItem(tr("TLS (imaps)"));
    // The order of the entries matters: index 1 means STARTTLS both in the preselection below and
    // in Choice().
    m_pSecurity->addItem(tr("STARTTLS"));
    m_pSecurity->setCurrentIndex(choice.starttls ? 1 : 0);
    m_pPassword->setEchoMode(QLineEdit::Password);
    m_pPassword->setPlaceholderText(tr("asked when the conversion starts"));
    m_pTlsState->setWordWrap(true);
    // The label later shows error text from the connection, and a QLabel left to detect the format
    // could render parts of it as markup.
    m_pTlsState->setTextFormat(Qt::PlainText);
    m_pTlsState->setText(tr("Not tested yet."));
    m_pTlsState->setAccessibleName(tr("TLS state"));
    m_pTlsState->setAccessibleDescription(tr("What the last test connection found"));
    m_pCaFileButton->setAccessibleName(tr("Browse for the CA file"));
    m_pCaFileButton->setAccessibleDescription(tr("Choose the certificate file of a private certificate authority"));
    m_pTest->setAccessibleName(tr("Test connection"));
    m_pTest->setAccessibleDescription(tr("Connect, check the server's certificate and log in, without converting"));

    auto* form = new QFormLayout;
    Describe(form, tr("&Server:"), m_pAddress, tr("The IMAP server's address: host, or host:port"));
    Describe(form, tr("&User:"), m_pUser, tr("The user name the server knows the account by"));
    Describe(form, tr("&Password:"), m_pPassword,
             tr("Kept in memory until the program ends, never saved; when empty it is asked at the start"));
    Describe(form, tr("&Folder prefix:"), m_pPrefix,
             tr("Optional: the mailbox under which the store's folders go, levels separated by /"));
    Describe(form, tr("Se&curity:"), m_pSecurity,
             tr("TLS from the first byte (imaps, port 993) or STARTTLS (port 143); never plain text"));
    auto* caRow = new QWidget;
    auto* caLayout = new QHBoxLayout(caRow);
    caLayout->setContentsMargins(0, 0, 0, 0);
    caLayout->addWidget(m_pCaFile, 1);
    caLayout->addWidget(m_pCaFileButton);
    Describe(form, tr("&CA file:"), caRow,
             tr("Optional: the certificate of a private certificate authority that signed the server's"),
             m_pCaFile);
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(m_pTest);
    testRow->addWidget(m_pTlsState, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    // The standard buttons bring their own texts, which may hold a shortcut mark, so the
    // accessible name is derived from the text and the description is picked by role.
    for (QAbstractButton* button : buttons->buttons()) {
        QString name = button->text();
        name.remove(QLatin1Char('&'));
        button->setAccessibleName(name);
        button->setAccessibleDescription(buttons->buttonRole(button) == QDialogButtonBox::AcceptRole
                                             ? tr("Convert into this account")
                                             : tr("Keep the output as it was"));
    }
    // Installing the layout on the dialog makes it the parent of the widgets created above without
    // one, so they are deleted along with it.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(testRow);
    layout->addWidget(buttons);

    // The dialog's "message map".
    connect(buttons, &QDialogButtonBox::accepted, this, &CVelkoraImapDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CVelkoraImapDlg::reject);
    connect(m_pTest, &QPushButton::clicked, this, &CVelkoraImapDlg::OnTestConnection);
    connect(m_pCaFileButton, &QPushButton::clicked, this, &CVelkoraImapDlg::OnBrowseCaFile);

    // Each call places its second widget right after its first, so the pairs form one chain and
    // must stay in this order. A new field has to be linked in between its neighbours.
    setTabOrder(m_pAddress, m_pUser);
    setTabOrder(m_pUser, m_pPassword);
    setTabOrder(m_pPassword, m_pPrefix);
    setTabOrder(m_pPrefix, m_pSecurity);
    setTabOrder(m_pSecurity, m_pCaFile);
    setTabOrder(m_pCaFile, m_pCaFileButton);
    setTabOrder(m_pCaFileButton, m_pTest);
    setMinimumWidth(fontMetrics().averageCharWidth() * 60);
}

// Reads the controls afresh on each call. The user is passed on exactly as typed, while the other
// texts lose surrounding spaces. The password is left out on purpose of the type: it is read from
// its edit where needed.
ImapAccountChoice CVelkoraImapDlg::Choice() const {
    return {.address = m_pAddress->text().trimmed(),
            .user = m_pUser->text(),
            .prefix = m_pPrefix->text().trimmed(),
            .starttls = m_pSecurity->currentIndex() == 1,
            .caFile = m_pCaFile->text().trimmed()};
}

QString CVelkoraImapDlg::TlsState() const {
    return m_pTlsState->text();
}

// Runs on OK. An account that does not convert keeps the dialog open with its contents, so after
// acceptance Choice() can be converted again. An empty password edit leaves a password remembered
// earlier untouched.
void CVelkoraImapDlg::accept() {
    const auto account = Choice().Account();
    if (!account) {
        MessageBox::information(this, QString::fromUtf8(kAppTitle), FromUtf8(account.error()));
        return;
    }
    if (!m_pPassword->text().isEmpty())
        RememberPassword(*account, m_pPassword->text().toStdString());
    // Must follow RememberPassword, which reads the same edit.
    Wipe(m_pPassword);
    QDialog::accept();
}

void CVelkoraImapDlg::OnBrowseCaFile() {
    const QStringList chosen = tarnwick::chrome::FileDialog::getOpenFileNames(
        this, tr("Select the CA certificate"), {tr("Certificates (*.pem *.crt *.cer)"), tr("All files (*)")},
        QString(), m_pCaFile->text());
    // With nothing chosen the path in the edit stays; if several files come back, the first is
    // taken.
    if (!chosen.isEmpty())
        m_pCaFile->setText(chosen.first());
}

// Tries the account as the controls describe it now, without closing the dialog. The password
// comes from the edit, else from the map, else from a prompt; if the prompt gives none, the test
// ends quietly and the state label keeps its text.
void CVelkoraImapDlg::OnTestConnection() {
    const auto account = Choice().Account();
    if (!account) {
        MessageBox::information(this, QString::fromUtf8(kAppTitle), FromUtf8(account.error()));
        return;
    }
    std::optional<std::string> password;
    if (!m_pPassword->text().isEmpty())
        password = m_pPassword->text().toStdString();
    else
        password = RememberedPassword(*account);
    if (!password)
        password = AskPassword(this, *account);
    if (!password)
        return;
    // Field by field: GCC 12 at -O3 takes the secret of a nested initializer for unset.
    imap::ConnectOptions options;
    options.account = *account;
    options.credentials.kind = imap::Credentials::Kind::Password;
    options.credentials.secret = *password;
    options.caFile = Choice().caFile.toStdString();
    options.allowPlaintextLoopback = false;
    options.timeoutSeconds = kTestTimeoutSeconds;
    // The options hold their own copy by now, so this one can go before the connection attempt,
    // which may take a while.
    Wipe(*password);
    // A server that goes away is an error to show, not a signal that ends the program.
    std::signal(SIGPIPE, SIG_IGN);
    // The result is created inside the lambda but needed after it, and the optional gives it a
    // place without first constructing a connection. Reading it right afterwards relies on
    // WithoutFreezing returning only once the work is done.
    std::optional<decltype(imap::Connection::Open(options))> opened;
    tarnwick::chrome::WithoutFreezing([&] { opened.emplace(imap::Connection::Open(options)); });
    auto& connection = *opened;
    // Done ahead of the result check so that the failure path, which returns early, is covered
    // too.
    Wipe(options.credentials.secret);
    if (!connection) {
        // Only a refused login drops the remembered password. After a timeout or a certificate
        // error it stays, since such a failure says nothing about the password.
        if (connection.error().kind == imap::ErrorKind::Login)
            ForgetPassword(*account);
        m_pTlsState->setText(tr("No connection: %1").arg(FromUtf8(connection.error().text)));
        MessageBox::information(this, QString::fromUtf8(kAppTitle), FromUtf8(connection.error().text));
        return;
    }
    // Open refuses a certificate it cannot verify for the host, so a connection made is verified.
    m_pTlsState->setText(tr("Verified TLS connection to %1 (%2)")
                             .arg(FromUtf8(account->host), FromUtf8((*connection)->TlsVersion())));
    // A typed password is remembered from here only once the login has worked, whereas accept()
    // remembers it untested.
    if (!m_pPassword->text().isEmpty())
        RememberPassword(*account, m_pPassword->text().toStdString());
    (void)(*connection)->Command("LOGOUT");
}

// --- Passwords ------------------------------------------------------------------------------------

std::optional<std::string> CVelkoraImapDlg::RememberedPassword(const imap::Account& account) {
    // Uses find() because operator[] would add an empty entry, and an account never given a
    // password would then seem to have one. The caller receives a copy and has to wipe it itself.
    const auto found = Passwords().find(account.Identity());
    if (found == Passwords().end())
        return std::nullopt;
    return found->second;
}

void CVelkoraImapDlg::RememberPassword(const imap::Account& account, const std::string& password) {
    // For a new identity operator[] creates an empty string, and wiping that does nothing.
    // `password` must not refer to the stored string itself, or it would be emptied before it is
    // copied.
    std::string& kept = Passwords()[account.Identity()];
    // A shorter password assigned over a longer one can reuse the buffer: writing 3 characters
    // over 10 would leave the tail of the old one behind.
    Wipe(kept);
    kept = password;
}

void CVelkoraImapDlg::ForgetPassword(const imap::Account& account) {
    const auto found = Passwords().find(account.Identity());
    if (found == Passwords().end())
        return;
    // The wipe comes first because erase() releases the string's memory without clearing it.
    Wipe(found->second);
    Passwords().erase(found);
}

// Blocks in a modal dialog until the user answers. Cancel and OK with an empty edit both give
// nullopt, so callers need a single check. The text is only returned; remembering it is left to
// the caller.
std::optional<std::string> CVelkoraImapDlg::AskPassword(QWidget* parent, const imap::Account& account) {
    QDialog ask(parent);
    ask.setObjectName(QStringLiteral("imapPasswordDialog"));
    ask.setWindowTitle(QString::fromUtf8(kAppTitle));
    auto* text = new QLabel(tr("Password for %1:").arg(FromUtf8(account.Url())));
    // The account's URL contains text the user typed, which must show literally.
    text->setTextFormat(Qt::PlainText);
    auto* edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("passwordPromptEdit"));
    edit->setEchoMode(QLineEdit::Password);
    edit->setAccessibleName(tr("Password"));
    edit->setAccessibleDescription(tr("The account's password, kept in memory until the program ends"));
    text->setBuddy(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* layout = new QVBoxLayout(&ask);
    layout->addWidget(text);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
    edit->setFocus();
    std::optional<std::string> password;
    if (ask.exec() == QDialog::Accepted && !edit->text().isEmpty())
        password = edit->text().toStdString();
    Wipe(edit);
    return password;
}
