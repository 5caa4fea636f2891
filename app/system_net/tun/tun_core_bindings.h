#pragma once

// What desktop TUN needs of the bound core library: the TUN exports and their groups, the
// live bypass update, the in-place outbound swap and the runtime status. The names and
// answers are those of the core bindings (-1: the access guard refused the call, -2: the
// export is missing).
//
// Threads: main thread; startNativeTun and updateNativeTunBypass run the core call in a
// worker that opens the library by path.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QStringList>

#include <optional>

class TunCoreBindings {
public:
    virtual ~TunCoreBindings() = default;

    // zyn_tun_native_start and zyn_tun_native_stop both bound.
    virtual bool hasDesktopTun() const = 0;
    // zyn_tun_probe, zyn_tun_native_start_async, _status and _forget all bound.
    virtual bool hasAsyncTunStart() const = 0;
    // zyn_set_active_outbound and zyn_swap_outbound both bound.
    virtual bool hasOutboundSwap() const = 0;

    virtual Future<int> startNativeTun(const QStringList& bypass) = 0;
    virtual std::optional<Json> probeTun() = 0;
    virtual qint64 startNativeTunAsync(const QStringList& bypass) = 0;
    virtual int nativeTunStartStatus(qint64 task) = 0;
    virtual void forgetNativeTunStart(qint64 task) = 0;
    // The text a failed call left (handed out once), else the core's last error; none when empty.
    virtual std::optional<QString> lastError() = 0;
    virtual Future<int> updateNativeTunBypass(const QStringList& addresses) = 0;
    virtual int swapOutbound(const QString& outboundJson) = 0;
    virtual bool supportsTransactionalEgress() = 0;
    virtual std::optional<Json> queryRuntimeStatus() = 0;
};
