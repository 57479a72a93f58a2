// Draws the program's images: the banners, the caption-button icons, the list-row image and the
// program icon in its sizes. Run once after a change to the art (target tarnwick_draw_art, with
// QT_QPA_PLATFORM=offscreen) and commit the PNGs it writes; the build itself only packs them.
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kAccent(0xd9, 0x8e, 0x2b);
const QColor kAccentLight(0xf2, 0xb2, 0x5c);

// The program icon on a size x size canvas: a dark rounded tile, a folded envelope, and an arrow
// leaving it (a mailbox opened up into single mails).
void drawProgramIcon(QPainter& p, double size) {
    // The scale, hints, pen and brush set below end with the matching restore, so a caller's
    // painter comes back as it was.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // All coordinates below are in a 256-unit square. At size 16 the factor is 0.0625, so the
    // 6-unit outlines come out 0.375 pixels wide.
    const double s = size / 256.0;
    p.scale(s, s);
    QLinearGradient tile(0, 0, 0, 256);
    tile.setColorAt(0, QColor(0x3b, 0x3b, 0x42));
    tile.setColorAt(1, QColor(0x17, 0x17, 0x1a));
    p.setPen(QPen(QColor(0x0c, 0x0c, 0x0e), 6));
    p.setBrush(tile);
    // The pen is centred on the edge: the tile spans 8 to 248 and its 6-unit outline reaches 5 to
    // 251, still inside the canvas.
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);
    // envelope
    const QRectF env(40, 78, 150, 108);
    p.setPen(QPen(QColor(0x20, 0x20, 0x22), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xf4, 0xf1, 0xea));
    p.drawRoundedRect(env, 10, 10);
    QPainterPath flap;
    // The flap is an open V from (46, 84) down to (115, 142) and up to (184, 84). It is stroked
    // without a brush, as a filled path would be closed across the top.
    flap.moveTo(env.left() + 6, env.top() + 6);
    flap.lineTo(env.center().x(), env.top() + 64);
    flap.lineTo(env.right() - 6, env.top() + 6);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kAccent, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(flap);
    // arrow
    QPainterPath arrow;
    // The shaft runs from y 170 to 202 and the head from 146 to 226, both centred on the tip at y
    // 186. Drawn after the envelope, the arrow covers its lower right corner.
    arrow.moveTo(150, 170);
    arrow.lineTo(196, 170);
    arrow.lineTo(196, 146);
    arrow.lineTo(232, 186);
    arrow.lineTo(196, 226);
    arrow.lineTo(196, 202);
    arrow.lineTo(150, 202);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0x20, 0x20, 0x22), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kAccentLight);
    p.drawPath(arrow);
    p.restore();
}

QImage programIcon(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so the canvas is cleared before anything is blended onto
    // it.
    img.fill(Qt::transparent);
    QPainter p(&img);
    drawProgramIcon(p, size);
    return img;
}

// Lays out from the left: icon, two-coloured title, optional subtitle under it. For 620 x 80 with
// a 60-pixel icon and a 30-pixel title, the margin is 8, the text starts at x 86, the title's
// baseline is 47 and the subtitle's 67.
QImage banner(int w, int h, int iconSize, int titlePx, bool subtitle) {
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient bg(0, 0, w, h);
    bg.setColorAt(0, QColor(0x14, 0x14, 0x17));
    bg.setColorAt(0.6, QColor(0x26, 0x26, 0x2b));
    bg.setColorAt(1, QColor(0x33, 0x2a, 0x22));
    // Covers the whole image, which is why the new pixels need no clearing first.
    p.fillRect(img.rect(), bg);
    // a few faint diagonal strokes for texture
    p.setPen(QPen(QColor(255, 255, 255, 10), 14));
    // Each stroke rises to the right from 10 pixels below the image to 10 above it, so its ends
    // are cut off by the edges. At 620 x 80 the starts run from x 310 to 684, 12 strokes in all.
    for (int x = w / 2; x < w + h; x += 34)
        p.drawLine(x, h + 10, x + h, -10);
    // Painted after the strokes so that the accent strip stays solid. Its 3 pixels are left out of
    // the height the icon is centred in.
    p.fillRect(QRect(0, h - 3, w, 3), kAccent);
    const int margin = (h - 3 - iconSize) / 2;
    p.save();
    p.translate(margin + 4, margin);
    drawProgramIcon(p, iconSize);
    p.restore();
    QFont title(QStringLiteral("Liberation Sans"));
    // Sizes are in pixels, not points, so the layout does not depend on the screen's resolution.
    title.setPixelSize(titlePx);
    title.setBold(true);
    p.setFont(title);
    const int textX = margin + 4 + iconSize + 14;
    p.setPen(QColor(0xf0, 0xf0, 0xf0));
    const int baseline = subtitle ? h / 2 + titlePx / 4 : h / 2 + titlePx / 3;
    p.drawText(textX, baseline, QStringLiteral("Velkora "));
    // Measured with the title font already set on the painter; the trailing space is counted,
    // which leaves the gap between the two words.
    const int tx = textX + p.fontMetrics().horizontalAdvance(QStringLiteral("Velkora "));
    p.setPen(kAccentLight);
    p.drawText(tx, baseline, QStringLiteral("Tarnwick"));
    if (subtitle) {
        QFont sub(QStringLiteral("Liberation Sans"));
        sub.setPixelSize(13);
        p.setFont(sub);
        p.setPen(QColor(0xb8, 0xb8, 0xb8));
        p.drawText(textX + 1, baseline + 20, QStringLiteral("Outlook PST files to EML mails"));
    }
    return img;
}

// 25 x 18 caption icons: a glyph on transparency; the hot one on a filled plate.
QImage captionIcon(bool close, bool hot) {
    QImage img(25, 18, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (hot) {
        p.setPen(Qt::NoPen);
        p.setBrush(close ? QColor(0xc4, 0x2b, 0x1c) : QColor(0x5a, 0x5a, 0x60));
        p.drawRoundedRect(QRectF(0.5, 0.5, 24, 17), 3, 3);
    }
    p.setPen(QPen(hot ? Qt::white : QColor(0xd0, 0xd0, 0xd0), 1.8, Qt::SolidLine, Qt::RoundCap));
    if (close) {
        // The cross is centred on (12.5, 9), the middle of the 25 x 18 image.
        p.drawLine(QPointF(8.5, 5), QPointF(16.5, 13));
        p.drawLine(QPointF(16.5, 5), QPointF(8.5, 13));
    } else {
        p.drawLine(QPointF(8, 12.5), QPointF(17, 12.5));
    }
    return img;
}

// 16 x 16 row image: a small data file with the accent fold.
QImage rowImage() {
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath page;
    // Half-pixel coordinates put the straight edges on pixel centres, so the 1-pixel pen fills
    // whole pixels instead of blurring over two. The slanted line from (10, 1.5) to (13.5, 5) cuts
    // the top right corner.
    page.moveTo(3.5, 1.5);
    page.lineTo(10, 1.5);
    page.lineTo(13.5, 5);
    page.lineTo(13.5, 14.5);
    page.lineTo(3.5, 14.5);
    page.closeSubpath();
    p.setPen(QPen(QColor(0x20, 0x20, 0x22), 1));
    p.setBrush(QColor(0xf4, 0xf1, 0xea));
    p.drawPath(page);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRect(QRectF(5, 8, 7, 4.5));
    return img;
}

} // namespace

int main(int argc, char** argv) {
    // Fonts and text drawing need a QGuiApplication, so it is created before the first image.
    QGuiApplication app(argc, argv);
    // The first argument names the output folder; without one it is "images" under the current
    // directory.
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("images");
    QDir().mkpath(out);
    const QDir dir(out);
    banner(620, 80, 60, 30, true).save(dir.filePath(QStringLiteral("banner.png")));
    banner(395, 85, 56, 26, true).save(dir.filePath(QStringLiteral("about-banner.png")));
    captionIcon(false, false).save(dir.filePath(QStringLiteral("minimize.png")));
    captionIcon(false, true).save(dir.filePath(QStringLiteral("minimize-hot.png")));
    captionIcon(true, false).save(dir.filePath(QStringLiteral("close.png")));
    captionIcon(true, true).save(dir.filePath(QStringLiteral("close-hot.png")));
    rowImage().save(dir.filePath(QStringLiteral("pst-file.png")));
    // Each size is drawn afresh from the vector shapes, not scaled down from the largest, and its
    // number goes into the file name, as in velkora-tarnwick-16.png.
    for (int size : {16, 24, 32, 48, 256})
        programIcon(size).save(dir.filePath(QStringLiteral("velkora-tarnwick-%1.png").arg(size)));
    return 0;
}
