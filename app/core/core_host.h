#pragma once

// The generic call service of platforms that host the core in a process of its own. Here
// the core lives in this process and the runner serves no host channel, so every call
// answers that the host is unavailable and the notifications do nothing; start-up, the
// bundle runtime and the payment pages call it all the same.
//
// Threads: main thread. Futures complete on the main thread and never fail.

#include "app/platform/method_channel.h"
#include "app/runtime/future.h"

#include <QString>
#include <QVariantMap>

#include <optional>

class CoreHost {
public:
    static constexpr char kChannelName[] = "com.brammoric.app/proxy";

    explicit CoreHost(BinaryMessenger& messenger = BinaryMessenger::instance());

    static CoreHost& instance();

    // Forwards "coreHostCall" {"method", "args", "payload" when given}; the reply map, or
    // {"code": "HOST_UNAVAILABLE"} / {"code": "INTERNAL"}.
    Future<QVariantMap> call(
        const QString& method, const std::optional<QVariantMap>& args = std::nullopt, const std::optional<QString>& payload = std::nullopt);

    // Completes at once: this platform has no separate host to choose.
    Future<void> resolveMode();
    // Always false here.
    bool syncBundleState();
    // Completes at once without effect.
    Future<void> setPaymentFlowActive(const QString& flowName, bool active);

    bool foreground() const { return m_foreground; }
    void setForeground(bool foreground) { m_foreground = foreground; }

private:
    MethodChannel m_channel;
    bool m_foreground = true;
};
