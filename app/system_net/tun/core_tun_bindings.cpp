#include "app/system_net/tun/core_tun_bindings.h"

#include "app/core/kiln_ffi_bindings.h"

namespace {

Future<int> narrowed(const Future<qint64>& code)
{
    Completer<int> out;
    code.onReady([code, out]() mutable {
        if (code.hasError())
            out.fail(code.error());
        else
            out.complete(int(code.result()));
    });
    return out.future();
}

} // namespace

CoreTunBindings::CoreTunBindings(KilnFfiBindings& bindings)
    : m_bindings(bindings)
{
}

bool CoreTunBindings::hasDesktopTun() const
{
    return m_bindings.isInitialized() && m_bindings.exports().hasNativeTun();
}

bool CoreTunBindings::hasAsyncTunStart() const
{
    return m_bindings.isInitialized() && m_bindings.exports().hasAsyncTunStart();
}

bool CoreTunBindings::hasOutboundSwap() const
{
    return m_bindings.isInitialized() && m_bindings.exports().hasInPlaceSwap();
}

Future<int> CoreTunBindings::startNativeTun(const QStringList& bypass)
{
    return narrowed(m_bindings.startNativeTun(bypass));
}

std::optional<Json> CoreTunBindings::probeTun()
{
    return m_bindings.probeTun();
}

qint64 CoreTunBindings::startNativeTunAsync(const QStringList& bypass)
{
    return m_bindings.startNativeTunAsync(bypass);
}

int CoreTunBindings::nativeTunStartStatus(qint64 task)
{
    return m_bindings.nativeTunStartStatus(task);
}

void CoreTunBindings::forgetNativeTunStart(qint64 task)
{
    m_bindings.forgetNativeTunStart(task);
}

std::optional<QString> CoreTunBindings::lastError()
{
    return m_bindings.lastError();
}

Future<int> CoreTunBindings::updateNativeTunBypass(const QStringList& addresses)
{
    return narrowed(m_bindings.updateNativeTunBypass(addresses));
}

int CoreTunBindings::swapOutbound(const QString& outboundJson)
{
    return m_bindings.swapOutbound(outboundJson);
}

bool CoreTunBindings::supportsTransactionalEgress()
{
    return m_bindings.supportsTransactionalEgress();
}

std::optional<Json> CoreTunBindings::queryRuntimeStatus()
{
    return m_bindings.queryRuntimeStatus();
}
