#pragma once

// What the start-up adoption and the tunnel notices need of the root shell's connection
// state: its status and flags, the few presentation steps they run, and the localized texts.
// The root shell's headless connection state implements it.
//
// Threads: main thread.

#include "app/nodes/server_node.h"
#include "app/runtime/clock.h"

#include <QString>

#include <optional>

class TunnelStatusScreen {
public:
    enum class Status { disconnected, connecting, connected, disconnecting };

    struct Texts {
        QString connected;
        QString disconnected;
        QString connecting;
        QString connectionLostTitle;
        QString connectionLostBody;
    };

    virtual ~TunnelStatusScreen() = default;

    // False once the screen is gone: nothing more is shown.
    virtual bool mounted() const = 0;
    virtual Status status() const = 0;
    virtual bool toggling() const = 0;
    virtual void setToggling(bool toggling) = 0;
    // A user action is pending (its action id is set).
    virtual bool actionPending() const = 0;
    virtual bool coreReconnecting() const = 0;
    virtual void setCoreReconnecting(bool reconnecting) = 0;
    virtual std::optional<ServerNode> selectedNode() const = 0;
    // "rule" or "global".
    virtual QString routeModeName() const = 0;

    // Sets the status and its text and redraws.
    virtual void show(Status status, const QString& text) = 0;
    virtual void setStatusText(const QString& text) = 0;
    // The cleanup-pending presentation of the connection flow.
    virtual void updateTransitionPresentation(bool cleanupPending) = 0;
    // connectedSince = now, unless it is already set.
    virtual void markConnectedSince() = 0;
    virtual void zeroByteCounters() = 0;
    virtual void zeroRates() = 0;
    virtual void startStatsTicker() = 0;
    virtual void stopStatsTicker() = 0;
    virtual void recordConnectionHistory() = 0;
    // Time since the last applied status change; none when no change was applied yet.
    virtual std::optional<Duration> sinceLastStatusChange() const = 0;
    virtual void noteStatusChange() = 0;

    virtual Texts texts() const = 0;
    // The localized sentence and diagnostic code of a raw failure text.
    virtual QString failureText(const QString& raw) const = 0;
};
