#pragma once

// Desktop TUN's view of the bound core library: the TUN exports, the live bypass update, the
// in-place outbound swap and the runtime status, as the core bindings answer them.
//
// Threads: main thread; the blocking calls run in the bindings' workers.

#include "app/system_net/tun/tun_core_bindings.h"

class KilnFfiBindings;

class CoreTunBindings final : public TunCoreBindings {
public:
    explicit CoreTunBindings(KilnFfiBindings& bindings);

    bool hasDesktopTun() const override;
    bool hasAsyncTunStart() const override;
    bool hasOutboundSwap() const override;

    Future<int> startNativeTun(const QStringList& bypass) override;
    std::optional<Json> probeTun() override;
    qint64 startNativeTunAsync(const QStringList& bypass) override;
    int nativeTunStartStatus(qint64 task) override;
    void forgetNativeTunStart(qint64 task) override;
    std::optional<QString> lastError() override;
    Future<int> updateNativeTunBypass(const QStringList& addresses) override;
    int swapOutbound(const QString& outboundJson) override;
    bool supportsTransactionalEgress() override;
    std::optional<Json> queryRuntimeStatus() override;

private:
    KilnFfiBindings& m_bindings;
};
