#include "app/platform/tun_host.h"

QString shellExecuteRunAsResultText(ShellExecuteRunAsResult result)
{
    switch (result) {
    case ShellExecuteRunAsResult::spawned:
        return QStringLiteral("ShellExecuteRunAsResult.spawned");
    case ShellExecuteRunAsResult::cancelled:
        return QStringLiteral("ShellExecuteRunAsResult.cancelled");
    case ShellExecuteRunAsResult::failed:
        break;
    }
    return QStringLiteral("ShellExecuteRunAsResult.failed");
}
