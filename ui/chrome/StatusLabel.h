#pragma once

#include <QLabel>

namespace tarnwick::chrome {

// A one-line static text that ends a text too long for it with an ellipsis after the last word that
// fits (a single word too long on its own is cut where it stops fitting).
class StatusLabel : public QLabel {
    Q_OBJECT

public:
    explicit StatusLabel(QWidget* parent = nullptr);
    // The text as drawn at the current width.
    QString shownText() const;
    static QString elideAtWord(const QString& text, const QFontMetrics& fm, int width);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tarnwick::chrome
