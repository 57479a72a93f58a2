#pragma once
// Where the windows go on the screen. A window manager places a new window where its policy says
// unless the program names a place; the wizard's pages name theirs, so the user sees one window
// that changes its contents rather than windows that jump about.

class QDateEdit;
class QWidget;

namespace tarnwick::chrome {

// Centres a top-level window on the available area of its screen (the primary one before it is
// shown).
void centreOnScreen(QWidget* window);

// Shows `next` where `current` is, then hides `current`: the next page takes the place of the one
// the user leaves.
void replaceWindow(QWidget* current, QWidget* next);

// The date picker's calendar drops down with its right edge at the picker's right edge (Qt aligns
// it left), kept on the screen.
void alignCalendarRight(QDateEdit* picker);

} // namespace tarnwick::chrome
