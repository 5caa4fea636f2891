#include "app/system_net/system_route_controller.h"

#include "app/log/secure_logger.h"
#include "app/runtime/timeout.h"
#include "app/system_net/system_net_errors.h"

namespace {

const QString kSystemRouteControllerLog = QStringLiteral("[KilnCore] ");

} // namespace

SystemRouteController::SystemRouteController(SystemRouteBackend& backend, QObject* parent)
    : QObject(parent)
    , m_backend(backend)
{
}

Future<void> SystemRouteController::setSystemRouteSerialized(bool enable, OwnedPorts ports)
{
    SystemRouteBackend* backend = &m_backend;
    Future<void> body = m_lock.run<void>([backend, enable, ports]() -> QCoro::Task<void> {
        try {
            if (enable)
                co_await backend->enable(ports);
            else
                co_await backend->disable(ports);
        } catch (const std::exception& error) {
            appLog(kSystemRouteControllerLog + QStringLiteral("Set system route error: ") + systemNetErrorText(error));
            throw;
        }
    });
    if (!enable)
        return body;
    Completer<void> caller;
    Future<void> waited = withTimeout(body, kEnableTimeout);
    waited.onReady([waited, caller]() mutable {
        if (waited.hasError()) {
            try {
                std::rethrow_exception(waited.error());
            } catch (const TimeoutError& timeout) {
                appLog(kSystemRouteControllerLog + QStringLiteral("Set system route timed out: ") + timeout.message());
            } catch (...) {
            }
        }
        forwardOutcome(waited, caller);
    });
    return caller.future();
}

Future<void> SystemRouteController::teardownDesktopNetworking(TunnelMode mode, bool tunActive, OwnedPorts ports)
{
    if (mode == TunnelMode::tun && tunActive)
        return Future<void>::ready();
    if (mode == TunnelMode::proxyOnly) {
        appLog(kSystemRouteControllerLog + QStringLiteral("proxyOnly mode — skipping system route teardown"));
        return Future<void>::ready();
    }
    return setSystemRouteSerialized(false, ports);
}

Future<bool> SystemRouteController::recoverStoredState(OwnedPorts ports)
{
    SystemRouteBackend* backend = &m_backend;
    return m_lock.run<bool>([backend, ports]() -> QCoro::Task<bool> { co_return co_await backend->recoverStoredState(ports); });
}

Future<SystemProxyObservation> SystemRouteController::checkSystemProxy(OwnedPorts ports)
{
    return toFuture(m_backend.check(ports));
}

void SystemRouteController::reportSystemProxyObservation(SystemProxyObservation observation)
{
    const bool degraded = observation != SystemProxyObservation::healthy;
    const QString name = systemProxyObservationName(observation);
    if (degraded != m_degraded)
        appLog(kSystemRouteControllerLog + QStringLiteral("system proxy observation=") + name
            + QStringLiteral("; Core and existing connections retained"));
    setDegraded(degraded, degraded ? std::optional<QString>(QStringLiteral("system proxy observation=") + name) : std::nullopt);
}

void SystemRouteController::setDegraded(bool degraded, std::optional<QString> reason)
{
    const bool changed = degraded != m_degraded;
    m_degraded = degraded;
    m_degradedReason = degraded ? std::move(reason) : std::nullopt;
    if (changed)
        emit degradedChanged(degraded);
}
