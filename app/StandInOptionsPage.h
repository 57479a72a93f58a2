#pragma once

#include <QDialog>

class CVelkoraTarnwickDlg;

// Shown by Next>> while the program is built without its options page: names the listed files and
// leads back. It keeps the two-page flow usable and testable on its own.
class StandInOptionsPage : public QDialog {
    Q_OBJECT

public:
    explicit StandInOptionsPage(CVelkoraTarnwickDlg& page);
};
