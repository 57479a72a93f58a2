#pragma once

class CInstanceMutex;
class QApplication;

// The start-up sequence after the application object exists: the look, the program icon, the
// settings name, the single-instance refusal, then the file list page run modally. Returns the
// process's exit code, 0 on every way out.
int RunProgram(QApplication& app, const CInstanceMutex& lock);

#ifndef Q_MOC_RUN
#include "ui/filepage/CVelkoraTarnwickDlg.h"
#endif
// What Next>> shows: the options page.
CVelkoraTarnwickDlg::NextPageFactory ProgramNextPage();
