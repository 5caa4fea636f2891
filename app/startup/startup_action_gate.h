#pragma once

// The authentication gate's shared action block: while it is blocked, the start-up issue
// screen offers no action and closes an open confirmation.
//
// Threads: main thread; changed() is emitted synchronously from setBlocked() on a change.

#include <QObject>

class StartupActionGate : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool blocked() const { return m_blocked; }
    void setBlocked(bool blocked)
    {
        if (blocked == m_blocked)
            return;
        m_blocked = blocked;
        emit changed();
    }

signals:
    void changed();

private:
    bool m_blocked = false;
};
