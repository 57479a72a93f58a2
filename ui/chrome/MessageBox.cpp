#include "ui/chrome/MessageBox.h"

#include <QCheckBox>
#include <QMessageBox>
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
                                   bool yesNo, const QString& checkBoxLabel, bool* ticked) {
    std::optional<Answer> prepared;
    {
        std::lock_guard lock(seam().mutex);
        if (seam().testMode || !seam().answers.empty()) {
            seam().shown.push_back({icon, caption, text, checkBoxLabel});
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

    QMessageBox box(icon == Icon::Question ? QMessageBox::Question : QMessageBox::Information, caption, text,
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    QCheckBox* check = nullptr;
    if (!checkBoxLabel.isEmpty()) {
        check = new QCheckBox(checkBoxLabel, &box);
        box.setCheckBox(check);
    }
    const int result = box.exec();
    if (ticked)
        *ticked = check && check->isChecked();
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

bool MessageBox::informationWithCheckBox(QWidget* parent, const QString& caption, const QString& text,
                                         const QString& checkBoxLabel) {
    bool ticked = false;
    const Button b = ask(parent, Icon::Information, caption, text, false, checkBoxLabel, &ticked);
    return b == Ok && ticked;
}

} // namespace tarnwick::chrome
