/*
 * Paints one of two pixmaps according to the pointer and pressed state, with none of QToolButton's
 * own drawing. The enter and leave handlers keep m_hover and ask for a repaint, and paintEvent
 * chooses the image through isHot.
 */
#include "ui/chrome/CaptionButton.h"

#include <QEnterEvent>
#include <QPainter>

namespace tarnwick::chrome {

CaptionButton::CaptionButton(QWidget* parent) : QToolButton(parent) {
    setAutoRaise(true);
    // A click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void CaptionButton::setIcons(const QPixmap& hot, const QPixmap& normal) {
    m_hot = hot;
    m_normal = normal;
    update();
}

bool CaptionButton::isHot() const {
    return m_hover || isDown();
}

void CaptionButton::paintEvent(QPaintEvent*) {
    // No frame or background of our own: the banner shows around and through the image.
    const QPixmap& pm = isHot() ? m_hot : m_normal;
    if (pm.isNull())
        return;
    QPainter painter(this);
    // Uses logical pixels, so a 32-pixel image with a device ratio of 2 is centred as 16.
    const QSize size = pm.deviceIndependentSize().toSize();
    painter.drawPixmap((width() - size.width()) / 2, (height() - size.height()) / 2, pm);
}

void CaptionButton::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QToolButton::enterEvent(event);
}

void CaptionButton::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QToolButton::leaveEvent(event);
}

} // namespace tarnwick::chrome
