#pragma once

#include <QIcon>
#include <QPixmap>
#include <QToolButton>

namespace tarnwick::chrome {

// A borderless image button for the caption area: one image while the pointer is over it or it is
// pressed, another otherwise, drawn over whatever lies behind it (the banner).
class CaptionButton : public QToolButton {
    Q_OBJECT

public:
    explicit CaptionButton(QWidget* parent = nullptr);

    // hot: pointer over or pressed; normal: otherwise. Each drawn at its own pixel size, centred.
    void setIcons(const QPixmap& hot, const QPixmap& normal);
    // True while the hot image is the one drawn.
    bool isHot() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QPixmap m_hot;
    QPixmap m_normal;
    bool m_hover = false;
};

} // namespace tarnwick::chrome
