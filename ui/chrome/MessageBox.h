#pragma once

#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>

class QWidget;

namespace tarnwick::chrome {

// Every message box of the program goes through here, so that tests can answer a box before it is
// raised and read back what was shown; no test then blocks on a modal window.
class MessageBox {
public:
    // Action: the extra button of informationWithAction; SecondAction: the second one of
    // informationWithActions.
    enum Button { NoButton = 0, Ok, Yes, No, Action, SecondAction };
    enum class Icon { Information, Question };

    struct Shown {
        Icon icon;
        QString caption;
        QString text;
        QString checkBoxLabel;    // empty when the box had no check box
        QString actionLabel = {}; // empty when the box had no action button
        QString secondActionLabel = {};
    };

    static void information(QWidget* parent, const QString& caption, const QString& text);
    // Yes and No buttons with the question icon.
    static Button question(QWidget* parent, const QString& caption, const QString& text);
    // Yes and No buttons with the information icon (the framework's application message box).
    static Button informationQuestion(QWidget* parent, const QString& caption, const QString& text);
    // Information box with one OK button and an unticked check box; true when OK closed it ticked.
    static bool informationWithCheckBox(QWidget* parent, const QString& caption, const QString& text,
                                        const QString& checkBoxLabel);
    // Information box with OK and a second button labelled actionLabel; Action when that closed it.
    static Button informationWithAction(QWidget* parent, const QString& caption, const QString& text,
                                        const QString& actionLabel);

    // The same with a second extra button (none when secondActionLabel is empty); gives Ok, Action
    // or SecondAction.
    static Button informationWithActions(QWidget* parent, const QString& caption, const QString& text,
                                         const QString& actionLabel, const QString& secondActionLabel);

    // The width a box's own area needs so that the window manager's title bar shows the whole
    // caption beside its buttons, and no word of the text (a path, an address) is broken inside,
    // as far as the screen allows.
    // `box`: the box itself, whose face and screen count.
    static int neededWidth(const QWidget* box, const QString& caption, const QString& text);

    // Where a box whose own area has `size` goes when `parent` raises it: centred over the window
    // that holds parent, kept on that window's screen. A window manager places a dialog where it likes unless
    // the program names a place, and not every one centres it over its owner.
    static QPoint placeOver(const QWidget* parent, QSize size);

    // Test seam. Answers are used in the order given. whileShown runs on the GUI thread at the
    // moment the box would be on screen, which lets a test click another control "behind" it.
    static void setNextAnswer(Button button, bool checkBoxTicked = false,
                              std::function<void()> whileShown = {});
    // In test mode a box without a prepared answer is not shown either: it answers OK or No and
    // is recorded, so a missing answer shows up as a wrong result instead of a hang.
    static void setTestMode(bool on);
    static QList<Shown> takeShown();
    static int pendingAnswers();

private:
    static Button ask(QWidget* parent, Icon icon, const QString& caption, const QString& text, bool yesNo,
                      const QString& checkBoxLabel, bool* ticked, const QString& actionLabel = {},
                      const QString& secondActionLabel = {});
};

} // namespace tarnwick::chrome
