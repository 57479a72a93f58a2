/*
 * Builds the Help menu and runs it as a popup below a button. A click leads to dropDown, which
 * waits for the menu to close, stores the picked action's id and then emits command().
 */
#include "ui/chrome/HelpMenuButton.h"

#include <QAction>
#include <QMenu>

namespace tarnwick::chrome {

QMenu* createHelpMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("Menu_Help"));
    const struct {
        int id;
        const char* text;
    } items[] = {{kCmdHelp, "Help"}, {kCmdHomepage, "Software Homepage"}, {kCmdAbout, "About"}};
    for (const auto& item : items)
        menu->addAction(QString::fromUtf8(item.text))->setData(item.id);
    return menu;
}

HelpMenuButton::HelpMenuButton(QWidget* parent) : QPushButton(parent) {
    connect(this, &QPushButton::clicked, this, &HelpMenuButton::dropDown);
}

void HelpMenuButton::setDropMenu(QMenu* menu) {
    // Only the pointer is kept; the menu stays with its parent and must outlive its use here.
    m_menu = menu;
}

void HelpMenuButton::dropDown() {
    if (!m_menu)
        return;
    // Under the button, left edges aligned. The menu returns the pick and sends nothing itself.
    const QAction* picked = m_menu->exec(mapToGlobal(rect().bottomLeft() + QPoint(0, 1)));
    setDown(false);
    if (!picked || !picked->data().isValid())
        return;
    // Stored before the signal, so that a connected slot can read pickedCommand().
    m_picked = picked->data().toInt();
    emit command();
}

} // namespace tarnwick::chrome
