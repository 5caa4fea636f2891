#pragma once

// An advisory lock on a file in the user's runtime directory, held for as long as this
// process keeps it open. The kernel lets go when the process ends, however it ends, so a
// crashed instance never leaves a stale lock; and nothing is written, so taking it costs
// no disk flush on the way to the first frame.

#include <QString>

class SessionLock {
public:
    enum class Result { Acquired, HeldElsewhere, Failed };

    explicit SessionLock(QString path);
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    Result tryAcquire();
    bool isHeld() const { return m_fd >= 0; }

private:
    QString m_path;
    int m_fd = -1;
};
