#include "ui/chrome/StatusLabel.h"

#include <QPainter>
#include <QStyle>

namespace tarnwick::chrome {

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QString StatusLabel::elideAtWord(const QString& text, const QFontMetrics& fm, int width) {
    if (fm.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis = QStringLiteral("...");
    for (qsizetype cut = text.lastIndexOf(QLatin1Char(' ')); cut > 0;
         cut = text.lastIndexOf(QLatin1Char(' '), cut - 1)) {
        const QString candidate = text.left(cut) + ellipsis;
        if (fm.horizontalAdvance(candidate) <= width)
            return candidate;
    }
    return fm.elidedText(text, Qt::ElideRight, width);
}

QString StatusLabel::shownText() const {
    return elideAtWord(text(), fontMetrics(), contentsRect().width());
}

void StatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shownText());
}

} // namespace tarnwick::chrome
