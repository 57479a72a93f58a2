#pragma once
// The IMAP account the options page converts into: a small dialog for its address, user, folder
// prefix, security and private CA, and the prompt for its password. What the settings keep is
// everything but the password; a password lives only in this process's memory, for its life.
// moc cannot parse the standard library's concepts that these pull in, and needs nothing of them.
#ifndef Q_MOC_RUN
#include "imap/account.h"
#endif

#include <QDialog>
#include <QString>
#include <expected>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;

// The account as the user chose it, as the settings keep it.
struct ImapAccountChoice {
    QString address; // host[:port]
    QString user;
    QString prefix;  // mailbox levels separated by '/', may be empty
    bool starttls = false;
    QString caFile;  // empty: the system's certificate store

    [[nodiscard]] static ImapAccountChoice Load(const QSettings& settings);
    void Save(QSettings& settings) const;
    // The account the command line would be given as imaps://USER@HOST[:PORT][/PREFIX] (imap://
    // with STARTTLS), read by the same parser, or why it is not one.
    [[nodiscard]] std::expected<imap::Account, std::string> Account() const;
};

class CVelkoraImapDlg : public QDialog {
    Q_OBJECT

public:
    CVelkoraImapDlg(const ImapAccountChoice& choice, QWidget* parent);

    [[nodiscard]] ImapAccountChoice Choice() const;
    // The TLS state line as the last test connection left it.
    [[nodiscard]] QString TlsState() const;
    // Tries the account: connects, checks the certificate, logs in and out.
    void OnTestConnection();

    // The password of an account for this process's life (by imap::Account::Identity); never
    // written anywhere.
    [[nodiscard]] static std::optional<std::string> RememberedPassword(const imap::Account& account);
    static void RememberPassword(const imap::Account& account, const std::string& password);
    static void ForgetPassword(const imap::Account& account);
    // Asks for the account's password without echo; nullopt when the user cancels or gives none.
    [[nodiscard]] static std::optional<std::string> AskPassword(QWidget* parent, const imap::Account& account);

    void accept() override;

private:
    void OnBrowseCaFile();

    QLineEdit* m_pAddress;
    QLineEdit* m_pUser;
    QLineEdit* m_pPrefix;
    QComboBox* m_pSecurity;
    QLineEdit* m_pCaFile;
    QPushButton* m_pCaFileButton;
    QLineEdit* m_pPassword;
    QPushButton* m_pTest;
    QLabel* m_pTlsState;
};
