#pragma once

#include <QStringList>

class QWidget;

// The application's entry as the runner hosts it: builds the view that fills the host
// window and starts the desktop lifecycle once. The arguments are the command line after
// the program name, as UTF-8; the application does not read them. Returns nullptr when
// the view cannot be created.
QWidget* createApplicationView(QWidget* hostWindow, const QStringList& arguments);
