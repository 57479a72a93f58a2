/*
 * Builds the fixed-size About box from its generated form: the constructor lays the form out in
 * dialog units, then fills in banner, links and texts. That order matters, since applyDialogUnits
 * gives each child the dialog font and its geometry, and would undo the label fonts and link sizes
 * set after it. Link clicks go through setUpLink's handler to Shell::openOrSay.
 */
#include "ui/chrome/CVelkoraAboutDlg.h"

#include "ui/appcore/CVelkoraTarnwickApp.h"
#include "ui/chrome/DialogUnits.h"
#include "ui/chrome/Shell.h"
#include "ui/chrome/WindowChrome.h"
#include "ui_CVelkoraAboutDlg.h"

#include <QFontMetrics>
#include <QPixmap>
#include <QUrl>

QFont CVelkoraAboutDlg::aboutFont() {
    QFont font;
    font.setFamilies(
        {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
    font.setWeight(QFont::DemiBold);
    font.setStyleHint(QFont::SansSerif);
    // A positive height names the character cell (ascent plus descent), not the em: find the em
    // size whose cell is 15 pixels in the face that was found.
    font.setPixelSize(15);
    const int cell = QFontMetrics(font).height();
    // Scales in proportion and rounds to nearest: a 17-pixel cell at size 15 gives (225 + 8) / 17
    // = 13. The max keeps the size valid for a very tall cell.
    if (cell > 0 && cell != 15)
        font.setPixelSize(std::max(1, (15 * 15 + cell / 2) / cell));
    return font;
}

CVelkoraAboutDlg::CVelkoraAboutDlg(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::CVelkoraAboutDlg>()), m_font(aboutFont()) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    tarnwick::chrome::applyDialogUnits(this);
    tarnwick::chrome::WindowChrome::install(this, false);

    ui->bannerLabel->setPixmap(QPixmap(QStringLiteral(":/tarnwick/about-banner.png")));
    // Mouse events over the banner pass to the dialog beneath it.
    ui->bannerLabel->setAttribute(Qt::WA_TransparentForMouseEvents);

    setUpLink(ui->siteLink, QString::fromUtf8(kCompanySite), QStringLiteral("https://") + kCompanySite,
              tr("Company website"));
    setUpLink(ui->supportLink, QString::fromUtf8(kSupportMail), QStringLiteral("mailto:") + kSupportMail,
              tr("Support email address"));
    setUpLink(ui->salesLink, QString::fromUtf8(kSalesMail), QStringLiteral("mailto:") + kSalesMail,
              tr("Sales email address"));

    ui->legalLabel->setText(QString::fromUtf8(kLegalNotice));
    ui->legalLabel->setFont(m_font);
    ui->productLabel->setText(QString::fromUtf8(kProductName));
    ui->productLabel->setFont(m_font);
    setWindowTitle(QString::fromUtf8(kAppTitle));
    connect(ui->okButton, &QPushButton::clicked, this, &QDialog::accept);
    ui->okButton->setFocus();
}

// Defined here because unique_ptr needs the complete Ui class to delete it, and the header only
// declares that class.
CVelkoraAboutDlg::~CVelkoraAboutDlg() = default;

void CVelkoraAboutDlg::setUpLink(QLabel* label, const QString& caption, const QString& target,
                                 const QString& tip) {
    // Both parts are escaped, so a quote or an ampersand in them cannot break the anchor's markup.
    label->setText(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(target.toHtmlEscaped(), caption.toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // With this set to true, QLabel would open the link itself and not emit linkActivated,
    // bypassing the handler below.
    label->setOpenExternalLinks(false);
    label->setToolTip(tip);
    label->setCursor(Qt::PointingHandCursor);
    label->adjustSize(); // sized to its caption, from its top-left corner
    connect(label, &QLabel::linkActivated, this,
            [this](const QString& link) { tarnwick::chrome::Shell::openOrSay(this, QUrl(link)); });
}
