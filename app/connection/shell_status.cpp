/*
 * Maps a connection status to its fixed text; the error case leaves the switch for the final
 * return, which a value outside the enumeration would reach too.
 */
#include "app/connection/shell_status.h"

QString toString(ShellStatus status)
{
    switch (status) {
    case ShellStatus::connected:
        return QStringLiteral("ShellStatus.connected");
    case ShellStatus::connecting:
        return QStringLiteral("ShellStatus.connecting");
    case ShellStatus::disconnected:
        return QStringLiteral("ShellStatus.disconnected");
    case ShellStatus::disconnecting:
        return QStringLiteral("ShellStatus.disconnecting");
    case ShellStatus::error:
        break;
    }
    return QStringLiteral("ShellStatus.error");
}
