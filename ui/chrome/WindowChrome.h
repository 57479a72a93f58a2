#pragma once
// What a title bar would give a frameless window, plus the behaviours the three windows share:
// dragging by any point that is not an active control, and a keyboard filter that swallows Enter
// and Escape before the dialog sees them. A page adopts the rest with setUpPage().

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <functional>

class QLabel;
class QWidget;

namespace tarnwick::chrome {

class CaptionButton;
class HelpMenuButton;

class WindowChrome : public QObject {
    Q_OBJECT

public:
    // Installs the drag-anywhere hit test and the Enter/Escape filter on `window`; frameless makes it a
    // pop-up without a title bar (the pages; the About box keeps its title bar). Owned by the window.
    static WindowChrome* install(QWidget* window, bool frameless);

    // The controls of a page's caption area and Help button, as named in its form.
    struct PageControls {
        QLabel* banner = nullptr;
        CaptionButton* minimizeButton = nullptr;
        CaptionButton* closeButton = nullptr;
        HelpMenuButton* helpButton = nullptr;
    };
    // Banner image, caption buttons (icons, tooltips, minimise; close runs onClose, the page's own
    // close handler), Help menu loaded into the Help button, whose picks go to onHelpCommand.
    void setUpPage(const PageControls& controls, std::function<void()> onClose,
                   std::function<void(int)> onHelpCommand);

    // The hit test: true when a left press at `pos` (window coordinates) starts moving the window,
    // that is, when no active control lies under it.
    static bool isCaptionPoint(const QWidget* window, QPoint pos);

    static constexpr const char* kMinimizeTip = "Minimize the application";
    static constexpr const char* kCloseTip = "Close the application";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WindowChrome(QWidget* window);

    QPointer<QWidget> m_window;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

} // namespace tarnwick::chrome
