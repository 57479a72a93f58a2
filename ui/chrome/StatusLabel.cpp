#include "ui/chrome/StatusLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

namespace tarnwick::chrome {
namespace {

bool isSeparator(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

// The folder part of the first path in text, shortened in its middle so that the whole text fits;
// empty when the text holds no path or even a one-letter folder part would not fit.
QString elidePath(const QString& text, const QFontMetrics& fm, int width) {
    const auto first = std::find_if(text.begin(), text.end(), isSeparator);
    const auto last = std::find_if(text.rbegin(), text.rend(), isSeparator);
    if (first == text.end())
        return {};
    const qsizetype firstSep = first - text.begin();
    const qsizetype lastSep = text.size() - 1 - (last - text.rbegin());
    if (lastSep <= firstSep)
        return {};
    // The path begins with the word that holds its first separator ("C:\", "/home").
    const qsizetype start = text.lastIndexOf(QLatin1Char(' '), firstSep) + 1;
    const QString head = text.left(start);
    const QString folders = text.mid(start, lastSep - start);
    const QString tail = text.mid(lastSep); // the last separator, the file name, the words after it
    const int room = width - fm.horizontalAdvance(head) - fm.horizontalAdvance(tail);
    const QString shortened = fm.elidedText(folders, Qt::ElideMiddle, room);
    if (room <= 0 || shortened.size() < 2)
        return {};
    return head + shortened + tail;
}

} // namespace

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QString StatusLabel::elideAtWord(const QString& text, const QFontMetrics& fm, int width) {
    if (fm.horizontalAdvance(text) <= width)
        return text;
    if (QString middle = elidePath(text, fm, width); !middle.isEmpty())
        return middle;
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

QString StatusLabel::tipText() const {
    if (!toolTip().isEmpty())
        return toolTip();
    return shownText() != text() ? text() : QString();
}

bool StatusLabel::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const QString tip = tipText();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this);
        return true;
    }
    return QLabel::event(event);
}

void StatusLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shownText());
}

} // namespace tarnwick::chrome
