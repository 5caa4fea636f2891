#pragma once

// The core service's switch of the system proxy: every change runs alone on the
// system-route lock (the start-up recovery of a stored record too), an enable stops being
// waited for after 40 s but keeps the lock until its body ends, the teardown follows the
// tunnel mode, and the observation of the watchdog sets the degraded flag the manual-proxy
// notice shows.
//
// Threads: main thread. degradedChanged() is emitted synchronously when the flag changes.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/serial_lock.h"
#include "app/storage/settings_types.h"
#include "app/system_net/system_route_backend.h"

#include <QObject>

#include <optional>

class SystemRouteController : public QObject {
    Q_OBJECT
public:
    static constexpr Duration kEnableTimeout = std::chrono::seconds(40);

    explicit SystemRouteController(SystemRouteBackend& backend, QObject* parent = nullptr);

    SerialLock& lock() { return m_lock; }
    // Operations queued or running on the lock; the watchdog skips a check while any is.
    int pendingOperations() const { return m_lock.pending(); }

    // Enable: capture, apply and verify (the wait fails after 40 s); disable: restore the
    // stored record, or switch the owned proxy off. Failures reach the caller.
    Future<void> setSystemRouteSerialized(bool enable, OwnedPorts ports);
    // TUN while the adapter is up: nothing (the TUN teardown owns the network state);
    // proxy-only: nothing but a log line; otherwise the disable above.
    Future<void> teardownDesktopNetworking(TunnelMode mode, bool tunActive, OwnedPorts ports);
    // The start-up recovery of what an earlier run stored, on the lock.
    Future<bool> recoverStoredState(OwnedPorts ports);

    // The watchdog's check (not on the lock: the watchdog does not start it while the lock
    // is busy) and its report.
    Future<SystemProxyObservation> checkSystemProxy(OwnedPorts ports);
    void reportSystemProxyObservation(SystemProxyObservation observation);

    bool systemProxyDegraded() const { return m_degraded; }
    std::optional<QString> systemProxyDegradedReason() const { return m_degradedReason; }
    // The connect's own report: degraded with the short error text, or cleared after an apply
    // that succeeded; a disconnect clears it.
    void setDegraded(bool degraded, std::optional<QString> reason = std::nullopt);

signals:
    void degradedChanged(bool degraded);

private:
    SystemRouteBackend& m_backend;
    SerialLock m_lock;
    bool m_degraded = false;
    std::optional<QString> m_degradedReason;
};
