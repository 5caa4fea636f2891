#pragma once

// The process-wide mirror of the core's bundle runtime: its status, read once a second,
// and the client's own view of the remote kill switch. An engaged kill switch is held
// until an explicit release, so a core that stops reporting it (or reports it off on its
// own) never lets the service resume behind the user's back.
//
// Threads: main thread only. statusChanged() and killSwitchEvent() are emitted
// synchronously from inside the call that applied the status; the disconnect hook runs
// later, from a queued call, after that step has finished. The screens read the kill switch
// through their own adapter (BundleKillSwitchSource, presenters).

#include "app/core/bundle_runtime_status.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class BundleRuntime : public QObject {
    Q_OBJECT
public:
    // What the runtime reads of the core. instance() reads the process's bindings.
    struct CoreAccess {
        // Must stay cheap and must not load the core: the poll asks it every second.
        std::function<bool()> supportsBundleRuntime;
        // The core's status document; none when the core gives nothing.
        std::function<std::optional<Json>()> readStatus;
    };

    explicit BundleRuntime(CoreAccess core, QObject* parent = nullptr);
    ~BundleRuntime() override;
    BundleRuntime(const BundleRuntime&) = delete;
    BundleRuntime& operator=(const BundleRuntime&) = delete;

    static BundleRuntime& instance(); // created on first use, never destroyed

    // --- Hooks set at start-up ------------------------------------------------------------

    // Drops the connection after the kill switch engages.
    void setKillSwitchDisconnectHook(std::function<Future<void>()> hook);
    // The connect sequence holds the hook back while it replays the confirmed journal.
    void setDisconnectHookSuppressed(bool suppressed) { m_disconnectHookSuppressed = suppressed; }
    bool disconnectHookSuppressed() const { return m_disconnectHookSuppressed; }
    // The device key as lower-case hex, or none while it is unavailable.
    void setSessionKeyHexProvider(std::function<Future<std::optional<QString>>()> provider);
    bool hasSessionKeyHexProvider() const { return static_cast<bool>(m_sessionKeyHexProvider); }
    void setPollGate(std::function<bool()> gate); // unset at creation

    // --- Status -------------------------------------------------------------------------

    // Reads the core's status when the core exports it and applies it; the degraded status
    // otherwise. A failing core read is passed on.
    void refreshStatus();
    // Applies a status: holds an engaged kill switch, publishes a changed status, emits a
    // kill-switch transition and, on an engage, schedules the disconnect hook.
    void applyStatus(const BundleRuntimeStatus& next);
    // The default status, but still engaged with the current policy while engaged.
    BundleRuntimeStatus degradedStatus() const;
    const BundleRuntimeStatus& status() const { return m_status; }

    // --- Poll ---------------------------------------------------------------------------

    void startPeriodicPoll(); // once per process, 1000 ms; later calls do nothing
    bool pollStarted() const { return m_pollStarted; }
    qint64 pollTicks() const { return m_pollTicks; }
    qint64 skippedPollTicks() const { return m_skippedPollTicks; }

    // --- Kill switch --------------------------------------------------------------------

    bool isEngaged() const { return m_engaged; }
    bool coreUpdateRequired() const { return m_coreUpdateRequired; }
    // Engaged, and only a newer core can release it.
    bool coreUpdateHint() const;
    // Only a newer core can release the engaged policy; the engaged event is announced
    // again so the notice can say so.
    void markCoreUpdateRequired();
    // Releases an engaged switch that has a policy (the account scope changed or was reset).
    void releaseHeldKillSwitch();

signals:
    // Each newly applied status that differs from the previous one.
    void statusChanged(const BundleRuntimeStatus& status);
    // Each kill-switch transition (engaged or released, with the engaged policy), and again
    // when an engaged switch turns out to need a newer core.
    void killSwitchEvent(bool engaged, const std::optional<KillSwitchPolicy>& policy);

private:
    void onPollTick();
    void scheduleDisconnect();

    CoreAccess m_core;
    BundleRuntimeStatus m_status;
    bool m_engaged = false;
    bool m_releaseAllowed = false;
    bool m_coreUpdateRequired = false;

    std::function<Future<void>()> m_disconnectHook;
    bool m_disconnectHookSuppressed = false;
    std::function<Future<std::optional<QString>>()> m_sessionKeyHexProvider;
    std::function<bool()> m_pollGate;

    bool m_pollStarted = false;
    TimerHandle m_pollTimer;
    qint64 m_pollTicks = 0;
    qint64 m_skippedPollTicks = 0;
};
