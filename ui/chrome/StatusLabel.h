#pragma once

#include <QLabel>

namespace tarnwick::chrome {

// A one-line static text that ends a text too long for it with an ellipsis after the last word that
// fits (a single word too long on its own is cut where it stops fitting). A text that holds a path
// is shortened in the middle of the path instead, so the file name and the words after it (the
// outcome: "File Processing completed.") stay in sight. When the text is shortened, its tooltip
// shows it whole.
class StatusLabel : public QLabel {
    Q_OBJECT

public:
    explicit StatusLabel(QWidget* parent = nullptr);
    // The text as drawn at the current width.
    QString shownText() const;
    // What the tooltip shows: the tooltip set on the label, else the whole text when it is shortened.
    QString tipText() const;
    static QString elideAtWord(const QString& text, const QFontMetrics& fm, int width);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tarnwick::chrome
