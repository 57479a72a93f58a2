#pragma once

#include <QPushButton>

class QMenu;

namespace tarnwick::chrome {

// The command ids of the Help menu.
inline constexpr int kCmdHelp = 32771;
inline constexpr int kCmdHomepage = 32774;
inline constexpr int kCmdAbout = 32775;

// The Help menu: "Help", "Software Homepage", "About", each action carrying its command id.
QMenu* createHelpMenu(QWidget* parent);

// A push button that drops its menu under itself. A pick is recorded and announced with
// command(); a menu dismissed without a pick announces nothing.
class HelpMenuButton : public QPushButton {
    Q_OBJECT

public:
    explicit HelpMenuButton(QWidget* parent = nullptr);

    void setDropMenu(QMenu* menu);
    QMenu* dropMenu() const { return m_menu; }
    // The command id of the last pick, 0 before the first.
    int pickedCommand() const { return m_picked; }

signals:
    void command();

private:
    void dropDown();

    QMenu* m_menu = nullptr;
    int m_picked = 0;
};

} // namespace tarnwick::chrome
