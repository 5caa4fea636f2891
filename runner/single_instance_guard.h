#pragma once

// One running instance per user session. The guard is a lock plus a local socket of the
// same name in the user's runtime directory: the lock says an instance exists, the socket
// lets a later start ask it to come forward (and hands it deep links).
//
// A start that finds the lock held retries 30 times (the first at once, the others 100 ms
// apart), so an instance that is shutting down has about 3 s to let go.

#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include "runner/session_lock.h"

#include <functional>
#include <memory>

class SingleInstanceGuard : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString name; // lock and socket name
        QString directory; // where both live; the runtime directory when empty
        int retries = 30;
        int retryDelayMs = 100;
        std::function<void(int ms)> sleep; // between retries; a real sleep when empty
    };

    enum class Outcome { OnlyInstance, Unguarded, Duplicate };
    enum class Activation { WindowActivated, NoWindow };

    explicit SingleInstanceGuard(Options options, QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    Outcome acquire();

    // Only instance: answers later starts. onActivate gets their deep links and returns
    // whether a window was brought forward.
    bool listen(std::function<bool(const QStringList& links)> onActivate);

    // Duplicate: asks the running instance to come forward and passes links on.
    Activation activateRunningInstance(const QStringList& links, int timeoutMs = 3000);

    QString socketPath() const;
    int attempts() const { return m_attempts; }

private:
    void serve(class QLocalSocket* socket);

    Options m_options;
    std::unique_ptr<SessionLock> m_lock;
    QLocalServer m_server;
    std::function<bool(const QStringList&)> m_onActivate;
    int m_attempts = 0;
};
