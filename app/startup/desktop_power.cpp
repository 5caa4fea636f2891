#include "app/startup/desktop_power.h"

#include "app/log/secure_logger.h"
#include "app/platform/desktop_channels.h"
#include "app/platform/method_channel.h"
#include "app/startup/desktop_tunnel.h"

void handleDesktopPowerCall(const QString& method, const DesktopPowerTargets& targets)
{
    if (method == QLatin1String("systemWillSleep")) {
        consolePrint(QStringLiteral("[Main] system will sleep"));
    } else if (method == QLatin1String("systemDidWake")) {
        consolePrint(QStringLiteral("[Main] system did wake — expediting liveness probe"));
        if (targets.tunnel && targets.tunnel->isCoreRunning())
            targets.tunnel->requestExpeditedLivenessProbe(QStringLiteral("system-wake"));
        if (targets.entryPoolNetworkChanged)
            targets.entryPoolNetworkChanged();
    }
}

void registerDesktopPowerHandler(QObject* context, DesktopPowerTargets targets)
{
    MethodChannel(kDesktopPowerChannel).setMethodCallHandler(context, [targets](const QString& method, const QVariant&) {
        handleDesktopPowerCall(method, targets);
        return MethodReply::success();
    });
}
