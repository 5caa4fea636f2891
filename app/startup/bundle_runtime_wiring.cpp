/*
 * Connects the bundle runtime to the tunnel and the key manager through two callbacks.
 * production() builds a table of functions over the process's objects; installBundleRuntimeHooks
 * wraps the table's disconnect and key sources in coroutines and hands them to the table's
 * setters. Those coroutines turn a failure of their source into a console line instead of passing
 * it on. The callbacks hold copies of what they use, so the table and the lines may go away after
 * the installation.
 */
#include "app/startup/bundle_runtime_wiring.h"

#include "app/bundles/bundle_runtime.h"
#include "app/connection/connection_services.h"
#include "app/connection/tunnel.h"
#include "app/identity/key_manager.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/startup/startup_tracer.h"

namespace {

// The parameters are taken by value because the coroutine can outlive the call that started it; a
// reference could dangle after the first suspension.
QCoro::Task<void> disconnectQuietly(std::function<Future<void>()> disconnect, ConsoleLine console)
{
    std::exception_ptr failure;
    try {
        co_await disconnect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        console(QStringLiteral("[Main] kill-switch disconnect callback error: ") + describeException(failure));
}

QCoro::Task<std::optional<QString>> keyAsHex(
    std::function<Future<QByteArray>()> key, std::function<QString(const QString&)> unavailableLine, ConsoleLine console)
{
    std::exception_ptr failure;
    try {
        const QByteArray bytes = co_await key();
        // The bytes 0x0A 0xFF give "0aff". An empty key gives an empty string, which is still a
        // value and differs from the none returned on failure.
        co_return QString::fromLatin1(bytes.toHex());
    } catch (...) {
        failure = std::current_exception();
    }
    console(unavailableLine(describeException(failure)));
    co_return std::nullopt;
}

// Adapts the tunnel's disconnect to the hook's Future<void>: its result is dropped, and an
// exception still reaches disconnectQuietly.
QCoro::Task<void> tunnelDisconnect()
{
    co_await ConnectionServices::tunnel().disconnect();
}

} // namespace

void installBundleRuntimeHooks(
    const BundleRuntimeHooks& bundles, StartupTracer& tracer, const ConsoleLine& console, const BundleHookLines& lines)
{
    try {
        bundles.setKillSwitchDisconnectHook(
            [disconnect = bundles.disconnectTunnel, console] { return toFuture(disconnectQuietly(disconnect, console)); });
        if (!lines.hookWired.isEmpty())
            console(lines.hookWired);
        // The mark comes last in the block, so it is missing from the trace when the setter or the
        // console line threw.
        tracer.mark(QStringLiteral("bundle_runtime.kill_switch_hook.ready"));
    } catch (...) {
        console(QStringLiteral("[Main] Failed to wire kill-switch hook: ") + describeException(std::current_exception()));
    }
    try {
        bundles.setSessionKeyHexProvider([key = bundles.sessionKey, unavailable = lines.keyUnavailable, console] {
            return toFuture(keyAsHex(key, unavailable, console));
        });
        if (!lines.providerWired.isEmpty())
            console(lines.providerWired);
        tracer.mark(QStringLiteral("bundle_runtime.session_key_provider.ready"));
    } catch (...) {
        console(QStringLiteral("[Main] Failed to wire session-key provider: ") + describeException(std::current_exception()));
    }
}

BundleRuntimeHooks BundleRuntimeHooks::production()
{
    // Each entry looks up its object when it is called, so building the table does not touch the
    // runtime, the tunnel or the key manager.
    BundleRuntimeHooks hooks;
    hooks.setKillSwitchDisconnectHook
        = [](std::function<Future<void>()> hook) { BundleRuntime::instance().setKillSwitchDisconnectHook(std::move(hook)); };
    hooks.setSessionKeyHexProvider = [](std::function<Future<std::optional<QString>>()> provider) {
        BundleRuntime::instance().setSessionKeyHexProvider(std::move(provider));
    };
    hooks.refreshStatus = [] { BundleRuntime::instance().refreshStatus(); };
    hooks.startPeriodicPoll = [] { BundleRuntime::instance().startPeriodicPoll(); };
    hooks.disconnectTunnel = [] { return toFuture(tunnelDisconnect()); };
    hooks.sessionKey = [] { return toFuture(KeyManager::instance().getKey()); };
    return hooks;
}
