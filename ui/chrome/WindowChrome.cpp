#include "ui/chrome/WindowChrome.h"

#include "ui/chrome/CaptionButton.h"
#include "ui/chrome/HelpMenuButton.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QWindow>

namespace tarnwick::chrome {

WindowChrome::WindowChrome(QWidget* window) : QObject(window), m_window(window) {}

WindowChrome* WindowChrome::install(QWidget* window, bool frameless) {
    auto* chrome = new WindowChrome(window);
    if (frameless)
        window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Window |
                               Qt::FramelessWindowHint);
    // One filter for the whole program sees every key and press before the widget it is meant
    // for, which is where a title-less window has to decide about Enter, Escape and dragging.
    qApp->installEventFilter(chrome);
    return chrome;
}

bool WindowChrome::isCaptionPoint(const QWidget* window, QPoint pos) {
    if (!window->rect().contains(pos))
        return false;
    const QWidget* hit = window->childAt(pos);
    if (!hit)
        return true;
    // Static texts and pictures take no mouse input; a link or a selectable text is a control.
    if (const auto* label = qobject_cast<const QLabel*>(hit)) {
        const Qt::TextInteractionFlags flags = label->textInteractionFlags();
        const bool link = (flags & Qt::LinksAccessibleByMouse) && label->textFormat() != Qt::PlainText &&
                          label->text().contains(QLatin1String("href"), Qt::CaseInsensitive);
        return !link && !(flags & (Qt::TextSelectableByMouse | Qt::TextEditable));
    }
    // An item view's viewport is a plain widget too, but a press there selects a row.
    if (qobject_cast<const QAbstractScrollArea*>(hit->parentWidget()))
        return false;
    return hit->metaObject() == &QFrame::staticMetaObject || hit->metaObject() == &QWidget::staticMetaObject;
}

bool WindowChrome::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::MouseButtonPress && type != QEvent::MouseMove &&
        type != QEvent::MouseButtonRelease)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !m_window || widget->window() != m_window)
        return false;

    if (type == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Neither key confirms, cancels or closes; only the buttons do.
        return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
    }

    auto* mouse = static_cast<QMouseEvent*>(event);
    if (type == QEvent::MouseButtonPress) {
        if (mouse->button() != Qt::LeftButton)
            return false;
        const QPoint pos = m_window->mapFromGlobal(mouse->globalPosition().toPoint());
        if (!isCaptionPoint(m_window, pos))
            return false;
        // The window system moves the window where it can; elsewhere (offscreen, some Wayland
        // set-ups) the window follows the pointer itself.
        QWindow* handle = m_window->windowHandle();
        if (handle && handle->startSystemMove())
            return true;
        m_dragging = true;
        m_dragOffset = mouse->globalPosition().toPoint() - m_window->frameGeometry().topLeft();
        return true;
    }
    if (!m_dragging)
        return false;
    if (type == QEvent::MouseMove) {
        m_window->move(mouse->globalPosition().toPoint() - m_dragOffset);
        return true;
    }
    m_dragging = false; // release
    return true;
}

void WindowChrome::setUpPage(const PageControls& c, std::function<void()> onClose,
                             std::function<void(int)> onHelpCommand) {
    if (c.banner) {
        c.banner->setPixmap(QPixmap(QStringLiteral(":/tarnwick/banner.png")));
        c.banner->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        c.banner->setAttribute(Qt::WA_TransparentForMouseEvents);
        c.banner->lower();
    }
    if (c.helpButton) {
        c.helpButton->setDropMenu(createHelpMenu(c.helpButton));
        QObject::connect(c.helpButton, &HelpMenuButton::command, c.helpButton,
                         [b = c.helpButton, onHelpCommand] {
                             if (onHelpCommand)
                                 onHelpCommand(b->pickedCommand());
                         });
    }
    const struct {
        CaptionButton* button;
        const char* hot;
        const char* normal;
        const char* tip;
    } buttons[] = {{c.minimizeButton, ":/tarnwick/minimize-hot.png", ":/tarnwick/minimize.png", kMinimizeTip},
                   {c.closeButton, ":/tarnwick/close-hot.png", ":/tarnwick/close.png", kCloseTip}};
    for (const auto& b : buttons) {
        if (!b.button)
            continue;
        b.button->setIcons(QPixmap(QString::fromLatin1(b.hot)), QPixmap(QString::fromLatin1(b.normal)));
        b.button->setToolTip(QString::fromLatin1(b.tip));
        b.button->raise();
    }
    if (c.minimizeButton)
        QObject::connect(c.minimizeButton, &QAbstractButton::clicked, m_window,
                         [w = m_window] { w->showMinimized(); });
    if (c.closeButton)
        QObject::connect(c.closeButton, &QAbstractButton::clicked, m_window, [onClose] {
            if (onClose)
                onClose();
        });
}

} // namespace tarnwick::chrome
