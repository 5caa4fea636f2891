#pragma once

// A dialog with a spinner and a message while an operation runs; a tap outside does not
// close it, its opener does.

#include <QWidget>

class ModalRoute;

class BusyDialog : public QWidget {
    Q_OBJECT
public:
    explicit BusyDialog(const QString& message, QWidget* parent = nullptr);
};

// Shows a BusyDialog over the navigator above context; close the returned route when done.
ModalRoute* showBusyDialog(const QWidget* context, const QString& message);
