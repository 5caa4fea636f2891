#pragma once

// The root shell's side of a tunnel it did not start: at start-up it restores the desktop
// network left by an unclean exit and adopts a tunnel that is still running; afterwards it
// follows the core service's cleanup-pending, connecting and connected streams, so that
// crash recovery, a connect that finished after the screen stopped waiting and an
// unexpected drop reach the screen. An unexpected drop while the window is hidden shows
// one desktop notification.
//
// Usage: the root shell's connection state creates one TunnelAdoption over itself (as the
// parent, so the adoption dies with it) with the process's neighbours
// (processTunnelAdoptionNeighbours, presenters), calls attachStreams() when it is created and
// runStartupStep() once at start-up.
//
// Threads: main thread.

#include "app/connection/tunnel_status_screen.h"
#include "app/log/connection_session.h"
#include "app/log/telemetry_event.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class Breadcrumbs;
class ConnectionSessionTracker;
class DesktopNotifications;
class KilnCoreService;

class TunnelAdoption : public QObject {
    Q_OBJECT
public:
    struct Neighbours {
        // The core service whose streams are followed (attachStreams) and whose flags are read.
        KilnCoreService* core = nullptr;
        // Tunnel.recoverDesktopNetworkState.
        std::function<Future<void>()> recoverDesktopNetworkState;
        std::function<Future<bool>()> isConnected;
        std::function<bool()> isBusy;
        std::function<bool()> cleanupPending;
        std::function<bool()> coreConnecting;
        std::function<std::optional<QString>()> lastError;
        // The entry pool's tunnel-active flag; nothing while no entry pool is configured.
        std::function<void(bool)> setTunnelActive;
        // {"connection_session_id", "node_hash"} of the running session; the desktop has none.
        std::function<std::optional<Json>()> runningSessionDetails;
        ConnectionSessionTracker* sessions = nullptr;
        // The session events (ConnectionSessionTelemetry): one event of a session, and the end
        // of the current session with its outcome.
        std::function<void(std::shared_ptr<ConnectionSession>, TelemetryEventType, const QString& outcome)> recordSessionEvent;
        std::function<void(const QString& outcome)> endSession;
        std::function<void(bool)> setTrayConnected;
        // Whether the main window is visible; throws when the window manager cannot tell.
        std::function<bool()> windowVisible;
        DesktopNotifications* notifications = nullptr;
        Breadcrumbs* breadcrumbs = nullptr;
        Clock* clock = nullptr;
    };

    TunnelAdoption(TunnelStatusScreen& screen, Neighbours neighbours, QObject* parent = nullptr);

    // Subscribes to the core service's three streams (once).
    void attachStreams();

    // The desktop network recovery, then checkInitialTunnelStatus; false when the recovery
    // failed. The entry pool keeps the tunnel active when the step failed or a cleanup is
    // still pending.
    Future<bool> runStartupStep();
    Future<void> checkInitialTunnelStatus();

    void onCoreConnectingChanged(bool connecting);
    void onTunnelConnectedChanged(bool connected);
    // The connection-lost notification; a failure is logged and dropped.
    Future<void> notifyUnexpectedDisconnect();

private:
    static QCoro::Task<bool> startupStepTask(QPointer<TunnelAdoption> self);
    static QCoro::Task<void> initialStatusTask(QPointer<TunnelAdoption> self);
    static QCoro::Task<void> connectingFalseTask(QPointer<TunnelAdoption> self);
    static QCoro::Task<void> notifyTask(QPointer<TunnelAdoption> self);
    bool screenBusy() const;
    void adoptRunningTunnel();
    void setTunnelActive(bool active);
    void breadcrumb(const QString& message);

    TunnelStatusScreen& m_screen;
    Neighbours m_n;
    bool m_attached = false;
};
