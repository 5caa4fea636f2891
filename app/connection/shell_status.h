#pragma once

// The connection status the root shell shows, how a pending teardown is presented, and what
// the TUN preflight answers before a connect.

#include <QString>

enum class ShellStatus { connected, connecting, disconnecting, disconnected, error };

enum class CleanupPendingUiAction { presentDisconnecting, presentReconnecting, completeDisconnect, hold };

enum class WindowsTunPreflightStatus { ready, needsAdmin, arm64Unsupported, wintunDriverMissing, notApplicable };

// "connected", "connecting", ... as logs name them.
inline QString shellStatusName(ShellStatus status)
{
    switch (status) {
    case ShellStatus::connected:
        return QStringLiteral("connected");
    case ShellStatus::connecting:
        return QStringLiteral("connecting");
    case ShellStatus::disconnecting:
        return QStringLiteral("disconnecting");
    case ShellStatus::disconnected:
        return QStringLiteral("disconnected");
    case ShellStatus::error:
        break;
    }
    return QStringLiteral("error");
}
