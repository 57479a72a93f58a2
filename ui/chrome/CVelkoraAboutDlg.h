#pragma once

#include <QDialog>
#include <QFont>
#include <memory>

namespace Ui {
class CVelkoraAboutDlg;
}
class QLabel;

// The About box: banner, product name, the company's site and mail addresses, a legal notice.
class CVelkoraAboutDlg : public QDialog {
    Q_OBJECT

public:
    explicit CVelkoraAboutDlg(QWidget* parent = nullptr);
    ~CVelkoraAboutDlg() override;

    static constexpr const char* kProductName = "Velkora Tarnwick";
    static constexpr const char* kCompanySite = "www.velkora.example";
    static constexpr const char* kSupportMail = "support@velkora.example";
    static constexpr const char* kSalesMail = "sales@velkora.example";
    static constexpr const char* kLegalNotice = "Copyright \u00a9 2026 Velkora. All rights reserved.";

    // "Arial" semi-bold with a cell height of 15 pixels, or its metric-compatible stand-in.
    static QFont aboutFont();

private:
    void setUpLink(QLabel* label, const QString& caption, const QString& target, const QString& tip);

    std::unique_ptr<Ui::CVelkoraAboutDlg> ui;
    QFont m_font; // made with the box, as the texts use it for their whole life
};
