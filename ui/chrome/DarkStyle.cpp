#include "ui/chrome/DarkStyle.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace tarnwick::chrome {

void applyDarkStyle(QApplication& app) {
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e);
    const QColor base(0x1e, 0x1e, 0x20);
    const QColor text(0xe6, 0xe6, 0xe6);
    const QColor button(0x3a, 0x3a, 0x3e);
    const QColor accent(0xd9, 0x8e, 0x2b);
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
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    app.setPalette(p);
    app.setStyleSheet(QStringLiteral(
        "QDialog { border: 1px solid #55555a; }"
        "QPushButton { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #4a4a4f, stop:1 #2f2f33);"
        " border: 1px solid #18181a; border-radius: 2px; padding: 0 4px; }"
        "QPushButton:hover { border-color: #d98e2b; }"
        "QPushButton:pressed { background: #242427; }"
        "QTableWidget { gridline-color: #3c3c40; }"
        "QHeaderView::section { background: #333337; color: #e6e6e6; border: 0; border-right: 1px solid "
        "#1e1e20;"
        " padding: 2px 4px; }"
        "QProgressBar { border: 1px solid #55555a; background: #1e1e20; }"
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
