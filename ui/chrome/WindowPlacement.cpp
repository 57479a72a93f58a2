#include "ui/chrome/WindowPlacement.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <algorithm>

namespace tarnwick::chrome {
namespace {

// Watches the calendar's pop-up window: Qt moves it under the picker, left-aligned, just before
// showing it; this moves it once more, before the window is mapped.
class RightAlignedCalendar : public QObject {
public:
    RightAlignedCalendar(QDateEdit* picker, QWidget* popup) : QObject(popup), m_picker(picker) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show)
            return false;
        QWidget* picker = m_picker.data();
        if (picker != nullptr) {
            auto* popup = static_cast<QWidget*>(watched);
            const QRect edit = picker->rect();
            const QPoint below = picker->mapToGlobal(QPoint(edit.right() + 1, edit.bottom() + 1));
            QPoint topLeft(below.x() - popup->width(), popup->y());
            if (const QScreen* screen = picker->screen())
                topLeft.setX(std::max(topLeft.x(), screen->availableGeometry().left()));
            popup->move(topLeft);
        }
        return false;
    }

private:
    // Held as a QWidget: the pop-up hears of events while the picker is being destroyed, when it
    // is no longer a QDateEdit (a QPointer<QDateEdit> would cast it to one).
    QPointer<QWidget> m_picker;
};

} // namespace

void centreOnScreen(QWidget* window) {
    const QScreen* screen = window->isVisible() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize size = window->frameGeometry().size();
    window->move(area.x() + (area.width() - size.width()) / 2,
                 area.y() + (area.height() - size.height()) / 2);
}

void replaceWindow(QWidget* current, QWidget* next) {
    if (current)
        next->move(current->frameGeometry().topLeft());
    next->show();
    if (current)
        current->hide();
}

void alignCalendarRight(QDateEdit* picker) {
    // Asking for the calendar makes the pop-up that holds it; its top-level window is the pop-up.
    QWidget* popup = picker->calendarWidget()->window();
    if (popup == picker->window())
        return;
    popup->installEventFilter(new RightAlignedCalendar(picker, popup));
}

} // namespace tarnwick::chrome
