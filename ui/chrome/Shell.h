#pragma once

#include <QList>
#include <QUrl>

namespace tarnwick::chrome {

// Opens a file or an address with the desktop's default handler (help viewer, browser, mail
// program). The result is not examined. Tests switch the launch off and read what was asked.
class Shell {
public:
    static void open(const QUrl& target);
    static void setTestMode(bool on);
    static QList<QUrl> takeOpened();
};

} // namespace tarnwick::chrome
