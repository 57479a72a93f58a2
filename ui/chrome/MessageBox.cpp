#include "ui/chrome/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::chrome {
namespace {

struct Answer {
    MessageBox::Button button;
    bool ticked;
    std::function<void()> whileShown;
};

struct SeamState {
    std::mutex mutex;
    std::deque<Answer> answers;
    QList<MessageBox::Shown> shown;
    bool testMode = false;
};

SeamState& seam() {
    static SeamState state;
    return state;
}

// A box takes its final size while it is being shown, just before its window is mapped: the place
// over the owner is worked out then.
class PlacedBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        // The box has fixed its size to its text alone: a short text gets a box too narrow for
        // the window manager to show its caption, and a long path is broken at any character.
        // The text's least width grows by what is missing, and the box sizes itself again.
        const int needed = MessageBox::neededWidth(this, windowTitle(), text());
        auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (label && width() < needed) {
            label->setMinimumWidth(label->width() + needed - width());
            QEvent relayout(QEvent::LayoutRequest);
            QMessageBox::event(&relayout);
        }
        // The box's own area, not its frame: the window manager adds the frame around it and
        // keeps the area where it is asked to be.
        if (parentWidget())
            setGeometry(QRect(MessageBox::placeOver(parentWidget(), size()), size()));
    }
};

} // namespace

void MessageBox::setNextAnswer(Button button, bool checkBoxTicked, std::function<void()> whileShown) {
    std::lock_guard lock(seam().mutex);
    seam().answers.push_back({button, checkBoxTicked, std::move(whileShown)});
}

void MessageBox::setTestMode(bool on) {
    std::lock_guard lock(seam().mutex);
    seam().testMode = on;
    seam().answers.clear();
    seam().shown.clear();
}

QList<MessageBox::Shown> MessageBox::takeShown() {
    std::lock_guard lock(seam().mutex);
    return std::exchange(seam().shown, {});
}

int MessageBox::pendingAnswers() {
    std::lock_guard lock(seam().mutex);
    return static_cast<int>(seam().answers.size());
}

MessageBox::Button MessageBox::ask(QWidget* parent, Icon icon, const QString& caption, const QString& text,
                                   bool yesNo, const QString& checkBoxLabel, bool* ticked,
                                   const QString& actionLabel, const QString& secondActionLabel) {
    std::optional<Answer> prepared;
    {
        std::lock_guard lock(seam().mutex);
        if (seam().testMode || !seam().answers.empty()) {
            seam().shown.push_back({icon, caption, text, checkBoxLabel, actionLabel, secondActionLabel});
            if (!seam().answers.empty()) {
                prepared = std::move(seam().answers.front());
                seam().answers.pop_front();
            } else {
                prepared = Answer{yesNo ? No : Ok, false, {}};
            }
        }
    }
    if (prepared) {
        // Run outside the lock: the action may raise a box of its own.
        if (prepared->whileShown)
            prepared->whileShown();
        if (ticked)
            *ticked = prepared->ticked;
        return prepared->button;
    }

    PlacedBox box(icon == Icon::Question ? QMessageBox::Question : QMessageBox::Information, caption, text,
                  yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    QCheckBox* check = nullptr;
    if (!checkBoxLabel.isEmpty()) {
        check = new QCheckBox(checkBoxLabel, &box);
        box.setCheckBox(check);
    }
    QPushButton* action =
        actionLabel.isEmpty() ? nullptr : box.addButton(actionLabel, QMessageBox::ActionRole);
    QPushButton* second =
        secondActionLabel.isEmpty() ? nullptr : box.addButton(secondActionLabel, QMessageBox::ActionRole);
    const int result = box.exec();
    if (ticked)
        *ticked = check && check->isChecked();
    if (action && box.clickedButton() == action)
        return Action;
    if (second && box.clickedButton() == second)
        return SecondAction;
    switch (result) {
    case QMessageBox::Yes:
        return Yes;
    case QMessageBox::No:
        return No;
    case QMessageBox::Ok:
        return Ok;
    default:
        // Closing a Yes/No box by other means is not a Yes.
        return yesNo ? No : Ok;
    }
}

void MessageBox::information(QWidget* parent, const QString& caption, const QString& text) {
    ask(parent, Icon::Information, caption, text, false, {}, nullptr);
}

MessageBox::Button MessageBox::question(QWidget* parent, const QString& caption, const QString& text) {
    return ask(parent, Icon::Question, caption, text, true, {}, nullptr);
}

MessageBox::Button MessageBox::informationQuestion(QWidget* parent, const QString& caption,
                                                   const QString& text) {
    return ask(parent, Icon::Information, caption, text, true, {}, nullptr);
}

MessageBox::Button MessageBox::informationWithAction(QWidget* parent, const QString& caption,
                                                     const QString& text, const QString& actionLabel) {
    return ask(parent, Icon::Information, caption, text, false, {}, nullptr, actionLabel) == Action ? Action
                                                                                                    : Ok;
}

MessageBox::Button MessageBox::informationWithActions(QWidget* parent, const QString& caption,
                                                      const QString& text, const QString& actionLabel,
                                                      const QString& secondActionLabel) {
    const Button b = ask(parent, Icon::Information, caption, text, false, {}, nullptr, actionLabel, secondActionLabel);
    return b == Action || b == SecondAction ? b : Ok;
}

int MessageBox::neededWidth(const QWidget* box, const QString& caption, const QString& text) {
    const QFont font = box ? box->font() : QApplication::font();
    // The title bar's face is the window manager's: commonly bold and a little larger than the
    // program's. Beside the caption: the window's icon and three title buttons, and some air.
    QFont titleFont = font;
    titleFont.setBold(true);
    titleFont.setPointSizeF(font.pointSizeF() * 1.2);
    constexpr int kTitleButtons = 5 * 24;
    int width = QFontMetrics(titleFont).horizontalAdvance(caption) + kTitleButtons;
    // The longest word of the text, beside the icon (about 64 pixels with its margins).
    const QFontMetrics metrics(font);
    int longest = 0;
    for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
        longest = std::max(longest, metrics.horizontalAdvance(word));
    width = std::max(width, longest + 64 + 2 * 11);
    const QScreen* screen = box ? box->screen() : QGuiApplication::primaryScreen();
    if (screen)
        width = std::min(width, screen->availableGeometry().width() * 9 / 10);
    return width;
}

QPoint MessageBox::placeOver(const QWidget* parent, QSize size) {
    const QWidget* page = parent ? parent->window() : nullptr;
    if (!page)
        return {};
    const QRect over = page->frameGeometry();
    QPoint topLeft(over.x() + (over.width() - size.width()) / 2,
                   over.y() + (over.height() - size.height()) / 2);
    if (const QScreen* screen = page->screen()) {
        const QRect area = screen->availableGeometry();
        topLeft.setX(
            std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
        topLeft.setY(
            std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    }
    return topLeft;
}

bool MessageBox::informationWithCheckBox(QWidget* parent, const QString& caption, const QString& text,
                                         const QString& checkBoxLabel) {
    bool ticked = false;
    const Button b = ask(parent, Icon::Information, caption, text, false, checkBoxLabel, &ticked);
    return b == Ok && ticked;
}

} // namespace tarnwick::chrome
