#pragma once

// The application object: an exception escaping the delivery of any event ends in the
// start-up error guard instead of ending the process.

#include <QApplication>

class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // Building, laying out and painting, as opposed to timers, sockets and queued calls.
    static bool isFrameworkEvent(int type);
};
