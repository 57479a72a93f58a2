/*
 * Builds a small dialog, parented to the file page, that reports how many files are listed and
 * offers a way back to that page.
 */
#include "app/StandInOptionsPage.h"

#include "app/CVelkoraTarnwickApp.h"
#include "ui/chrome/WindowChrome.h"
#include "ui/filepage/CVelkoraTarnwickDlg.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

StandInOptionsPage::StandInOptionsPage(CVelkoraTarnwickDlg& page) : QDialog(&page) {
    setWindowTitle(QString::fromUtf8(kAppTitle));
    tarnwick::chrome::WindowChrome::install(this, true);
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(tr("%n file(s) ready. This build has no conversion page.", nullptr,
                               static_cast<int>(theApp.FilePaths().size())),
                            this);
    layout->addWidget(text);
    auto* back = new QPushButton(tr("<<Back"), this);
    back->setObjectName(QStringLiteral("backButton"));
    back->setAutoDefault(false);
    layout->addWidget(back);
    // The click is still being delivered by a child button here, so the dialog is queued for
    // deletion rather than deleted on the spot.
    connect(back, &QPushButton::clicked, this, [this, &page] {
        page.show();
        deleteLater();
    });
    resize(page.size());
    move(page.pos());
}
