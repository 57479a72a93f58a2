#pragma once

#include <QList>
#include <QUrl>

class QWidget;

namespace tarnwick::chrome {

// Opens a file or an address with the desktop's default handler (help viewer, browser, mail
// program). Tests switch the launch off and read what was asked.
class Shell {
public:
    // False when no handler could be started.
    static bool open(const QUrl& target);
    // The same, and when nothing could be started a message over `parent` says so and names what
    // was to be opened: the program must not just stay silent.
    static void openOrSay(QWidget* parent, const QUrl& target);
    static void sayCannotOpen(QWidget* parent, const QUrl& target);

    static void setTestMode(bool on);
    // In test mode: whether the launches that follow succeed (they do until told otherwise).
    static void setLaunchSucceeds(bool succeeds);
    static QList<QUrl> takeOpened();
};

} // namespace tarnwick::chrome
