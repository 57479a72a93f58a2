/*
 * Gives the application its look in three layers, applied in order: a style object, a palette and
 * a style sheet. DarkProxyStyle draws check boxes, focus frames and line edit frames itself and
 * leaves other primitives to Fusion, which works from the palette. The style sheet covers the
 * controls it names, such as push buttons, combo boxes and tables. The sheet repeats kFocus as
 * #f0a640 and the two boundary greys as #b4b4ba and #808086, so a change to one of these colours
 * must be made in both places.
 */
#include "ui/chrome/DarkStyle.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextCharFormat>

namespace tarnwick::chrome {
namespace {

// Every boundary a control shows must stand out from the page by 3:1 or more (WCAG 2.1, 1.4.11);
// Fusion draws them from the window colour, darker, which on this page is all but invisible.
const QColor kBoundary(0xb4, 0xb4, 0xba);         // about 6.8:1 on the page
const QColor kBoundaryDisabled(0x80, 0x80, 0x86); // about 3.6:1
const QColor kMark(0xf0, 0xa6, 0x40);             // a check mark, about 7.8:1 on the box
const QColor kFocus(0xf0, 0xa6, 0x40);
// The calendar's weekend days: a red that reads at 4.5:1 or more on the list's near-black.
const QColor kWeekend(0xff, 0x8a, 0x80);

class DarkProxyStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the Fusion style passed to it.
    DarkProxyStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // The cases that return replace Fusion's drawing completely; calling the base as well
        // would paint its darker lines over or under these.
        switch (element) {
        case PE_IndicatorCheckBox:
            drawCheckBox(option, painter);
            return;
        case PE_FrameFocusRect:
            // A push button shows its focus in its own border (the style sheet's); a second
            // frame around it would only crowd its neighbours.
            if (!qobject_cast<const QPushButton*>(widget))
                drawFocus(option, painter);
            return;
        // The style sheet has no rule for line edits, so their frame gets its focus and disabled
        // colours here.
        case PE_FrameLineEdit:
            drawFieldFrame(option, painter);
            return;
        default:
            QProxyStyle::drawPrimitive(element, option, painter, widget);
        }
    }

    // Qt calls this for a widget before it is first shown, so a calendar created later gets its
    // weekend colour without any call from the page that owns it.
    void polish(QWidget* widget) override {
        QProxyStyle::polish(widget);
        if (auto* calendar = qobject_cast<QCalendarWidget*>(widget)) {
            for (const Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday}) {
                // Starts from the day's present format, so that only the text colour changes.
                QTextCharFormat format = calendar->weekdayTextFormat(day);
                format.setForeground(kWeekend);
                calendar->setWeekdayTextFormat(day, format);
            }
        }
    }
    using QProxyStyle::polish;

private:
    static bool enabled(const QStyleOption* option) { return option->state & State_Enabled; }

    static void drawCheckBox(const QStyleOption* option, QPainter* painter) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        // For a 13-pixel square at the origin, box runs from 1 to 12 and the outline below from
        // 1.5 to 11.5. The 2-pixel pen then covers 0.5 to 12.5 and stays inside the option's
        // rectangle, where it is not clipped.
        const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
        const bool on = enabled(option);
        QColor border = on ? kBoundary : kBoundaryDisabled;
        // Hover counts only while enabled, so a disabled box never takes on the accent.
        if (on && (option->state & State_MouseOver))
            border = kFocus;
        painter->setPen(QPen(border, 2));
        painter->setBrush(option->palette.base());
        painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 1.5, 1.5);
        const QColor mark = on ? kMark : QColor(0xa0, 0xa0, 0xa6);
        // Checked gives a tick and partly checked a bar; an unchecked box matches neither branch
        // and stays empty.
        if (option->state & State_On) {
            QPainterPath path;
            // In the same 13-pixel square this is 3.5 to 9.5, so the tick goes from (3.5, 6.5)
            // down to (5.9, 9.5) and up to (9.5, 3.5). The inset leaves room for the round caps of
            // the 2.2-pixel pen.
            const QRectF in = box.adjusted(2.5, 2.5, -2.5, -2.5);
            path.moveTo(in.left(), in.center().y());
            path.lineTo(in.left() + in.width() * 0.4, in.bottom());
            path.lineTo(in.right(), in.top());
            painter->setPen(QPen(mark, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(path);
        } else if (option->state & State_NoChange) {
            // Here the inner square is 4 to 9, and the bar fills y 5.5 to 7.5, centred on 6.5.
            const QRectF in = box.adjusted(3, 3, -3, -3);
            painter->fillRect(QRectF(in.left(), in.center().y() - 1, in.width(), 2), mark);
        }
        painter->restore();
    }

    static void drawFocus(const QStyleOption* option, QPainter* painter) {
        painter->save();
        painter->setPen(QPen(kFocus, 1));
        painter->setBrush(Qt::NoBrush);
        // A pen is centred on its path, so the half-pixel inset keeps the whole line inside the
        // rectangle: at a width of 20 the path runs from 0.5 to 19.5 and the line covers 0 to 20.
        painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
        painter->restore();
    }

    static void drawFieldFrame(const QStyleOption* option, QPainter* painter) {
        painter->save();
        const bool focused = option->state & State_HasFocus;
        // Disabled wins over focus: the accent needs both focus and an enabled field.
        painter->setPen(QPen(focused && enabled(option) ? kFocus : (enabled(option) ? kBoundary : kBoundaryDisabled), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
        painter->restore();
    }
};

} // namespace

void applyDarkStyle(QApplication& app) {
    // The application takes ownership of the style object, so nothing here deletes it.
    app.setStyle(new DarkProxyStyle);
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1e, 0x1e, 0x20);
    const QColor text(0xe6, 0xe6, 0xe6);
    const QColor button(0x3a, 0x3a, 0x3e);
    const QColor accent(0xd9, 0x8e, 0x2b);
    // Without a colour group, setColor sets the active, inactive and disabled groups alike.
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, QColor(0x40, 0x40, 0x44));
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x7f, 0xb8, 0xff));
    p.setColor(QPalette::LinkVisited, QColor(0xb0, 0x9c, 0xff));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Light, QColor(0x55, 0x55, 0x5a));
    p.setColor(QPalette::Midlight, QColor(0x46, 0x46, 0x4a));
    p.setColor(QPalette::Mid, QColor(0x30, 0x30, 0x33));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    const QColor disabled(0x80, 0x80, 0x80);
    // These must follow the general calls above, which would otherwise overwrite the disabled
    // group. Roles not named here, such as Highlight, look the same when disabled.
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    app.setPalette(p);
    // Where two rules are equally specific the later one wins, so their order counts: pressed
    // follows hover and changes only the background, keeping the accent border. The dropTarget
    // selector is not evaluated again when the property changes; the table has to be repolished
    // for the new look to show. A radio indicator is 11 pixels plus a 2-pixel border on each side,
    // 15 in all, which a radius of 7 makes round.
    app.setStyleSheet(QStringLiteral(
        "QDialog { border: 1px solid #55555a; }"
        // Boundaries of controls at 3:1 or more on the page, enabled (#b4b4ba) or not (#808086);
        // the accent marks the control under the mouse and the one with the focus.
        "QPushButton { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #4a4a4f, stop:1 #2f2f33);"
        " border: 1px solid #b4b4ba; border-radius: 2px; padding: 0 4px; }"
        "QPushButton:disabled { border-color: #808086; }"
        "QPushButton:hover, QPushButton:focus { border-color: #f0a640; }"
        "QComboBox, QDateEdit { border: 1px solid #b4b4ba; border-radius: 2px; padding: 1px 4px;"
        " background: #1e1e20; }"
        "QComboBox:disabled, QDateEdit:disabled { border-color: #808086; }"
        "QComboBox:hover, QComboBox:focus, QDateEdit:hover, QDateEdit:focus { border-color: #f0a640; }"
        "QComboBox QAbstractItemView { border: 1px solid #b4b4ba; }"
        "QTableWidget { border: 1px solid #b4b4ba; }"
        "QTableWidget:disabled { border-color: #808086; }"
        "QTableWidget:focus { border-color: #f0a640; }"
        // Files dragged over a list that takes them.
        "QTableWidget[dropTarget=\"true\"] { border: 2px solid #f0a640; background: #33291c; }"
        "QPushButton:pressed { background: #242427; }"
        "QTableWidget { gridline-color: #3c3c40; }"
        "QHeaderView::section { background: #333337; color: #e6e6e6; border: 0; border-right: 1px solid "
        "#1e1e20;"
        " padding: 2px 4px; }"
        "QProgressBar { border: 1px solid #b4b4ba; background: #1e1e20; }"
        "QProgressBar::chunk { background: #d98e2b; }"
        // Fusion draws a radio button's ring and dot from the dark palette with too little contrast,
        // worst when disabled: a light ring and a bright dot read as clearly as the check box does.
        "QRadioButton::indicator { width: 11px; height: 11px; border-radius: 7px;"
        " border: 2px solid #b4b4ba; background: #1e1e20; }"
        "QRadioButton::indicator:hover { border-color: #d98e2b; }"
        "QRadioButton::indicator:checked { background: qradialgradient(cx:0.5, cy:0.5, radius:0.5,"
        " fx:0.5, fy:0.5, stop:0 #f0a640, stop:0.55 #f0a640, stop:0.65 #1e1e20, stop:1 #1e1e20); }"
        "QRadioButton::indicator:disabled { border-color: #808086; }"
        "QRadioButton::indicator:checked:disabled { background: qradialgradient(cx:0.5, cy:0.5,"
        " radius:0.5, fx:0.5, fy:0.5, stop:0 #a0a0a6, stop:0.55 #a0a0a6, stop:0.65 #1e1e20, stop:1 #1e1e20); "
        "}"));
}

} // namespace tarnwick::chrome
