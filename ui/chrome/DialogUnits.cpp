/*
 * Lays a window out from the "dlu" properties of its widgets, scaled by the measured size of the
 * dialog font. applyDialogUnits sets the font first, derives the base units from it, then converts
 * the window's size and each child's rectangle.
 */
#include "ui/chrome/DialogUnits.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QVariant>
#include <QWidget>

namespace tarnwick::chrome {
namespace {

int mulDiv(int value, int mul, int div) {
    // Rounded to nearest, as the dialog manager does.
    const long long p = static_cast<long long>(value) * mul;
    // Halves round away from zero: 7 * 6 / 4 gives 11, and -7 gives -11.
    return static_cast<int>(p >= 0 ? (p + div / 2) / div : -((-p + div / 2) / div));
}

} // namespace

QFont dialogFont() {
    QFont font;
    font.setFamilies({QStringLiteral("MS Shell Dlg 2"), QStringLiteral("Tahoma"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("DejaVu Sans")});
    font.setPointSize(8);
    return font;
}

DialogBaseUnits baseUnits(const QFont& font) {
    const QFontMetrics fm(font);
    const int width =
        fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DialogBaseUnits units;
    // Average letter width, rounded: 338 pixels for the 52 letters gives (13 + 1) / 2 = 7.
    units.x = std::max(1, (width / 26 + 1) / 2);
    units.y = std::max(1, fm.height());
    return units;
}

QRect toPixels(const QRect& dlu, DialogBaseUnits units) {
    const int left = mulDiv(dlu.x(), units.x, 4);
    const int top = mulDiv(dlu.y(), units.y, 8);
    // Edges are converted, not the width, so adjoining controls still meet. With units.x 6, a
    // control at 1 of width 1 spans pixels 2 to 3, and its neighbour at 2 starts at 3.
    const int right = mulDiv(dlu.x() + dlu.width(), units.x, 4);
    const int bottom = mulDiv(dlu.y() + dlu.height(), units.y, 8);
    return {left, top, right - left, bottom - top};
}

QSize toPixels(const QSize& dlu, DialogBaseUnits units) {
    return {mulDiv(dlu.width(), units.x, 4), mulDiv(dlu.height(), units.y, 8)};
}

void applyDialogUnits(QWidget* root) {
    root->setFont(dialogFont());
    const DialogBaseUnits units = baseUnits(root->font());
    const QVariant own = root->property("dlu");
    // A rectangle on the window gives only its size; its position is ignored.
    if (own.canConvert<QSize>() && own.typeId() == QMetaType::QSize)
        root->setFixedSize(toPixels(own.toSize(), units));
    else if (own.typeId() == QMetaType::QRect)
        root->setFixedSize(toPixels(own.toRect().size(), units));
    for (QWidget* child : root->findChildren<QWidget*>()) {
        // Given to each control as well: under an application style sheet a child no longer takes
        // its font from the window.
        child->setFont(root->font());
        const QVariant place = child->property("dlu");
        if (place.typeId() == QMetaType::QRect)
            child->setGeometry(toPixels(place.toRect(), units));
    }
}

} // namespace tarnwick::chrome
