#pragma once

// What the app-wide layers read of the core service: fail-closed, the crash recovery's
// reconnect, running, the system proxy watchdog's report, the local ports, and the user's
// disconnect for the way back online.
//
// Threads: main thread. The three change signals carry the new value, emitted synchronously
// on each change. systemProxyDegraded has no change signal: readers poll it.

#include <QObject>
#include <QString>

#include <optional>

class CoreStateSource : public QObject {
    Q_OBJECT
public:
    virtual bool failClosed() const = 0;
    virtual bool recoveryReconnecting() const = 0;
    virtual bool running() const = 0;
    virtual bool systemProxyDegraded() const = 0;
    virtual std::optional<QString> systemProxyDegradedReason() const = 0;
    virtual int httpPort() const = 0;
    virtual int socksPort() const = 0;
    // Started without waiting; its outcome is the connection lifecycle's business.
    virtual void disconnectByUser() = 0;

signals:
    void failClosedChanged(bool failClosed);
    void recoveryReconnectingChanged(bool reconnecting);
    void runningChanged(bool running);
};
