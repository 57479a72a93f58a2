#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class QWidget;

namespace tarnwick::chrome {

// The windows are laid out in dialog units, as their forms were designed; pixels follow from the
// dialog font's average character size, so the layout keeps its proportions with whatever font the
// desktop supplies.
struct DialogBaseUnits {
    int x = 6;  // average character width in pixels
    int y = 13; // character height in pixels
};

// "MS Shell Dlg" at 8 points, or the closest sans-serif face here.
QFont dialogFont();
// The first of `families` that is installed, else the desktop's general font family.
QString firstInstalledFamily(const QStringList& families);
DialogBaseUnits baseUnits(const QFont& font);
QRect toPixels(const QRect& dlu, DialogBaseUnits units);
QSize toPixels(const QSize& dlu, DialogBaseUnits units);

// Gives root the dialog font and places root and every descendant that carries the dynamic property
// "dlu" (a rect for children, a size or rect for root, set in the .ui form) at its place in pixels.
void applyDialogUnits(QWidget* root);

} // namespace tarnwick::chrome
