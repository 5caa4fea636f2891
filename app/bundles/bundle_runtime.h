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

#include "app/bundles/bundle_records.h"
#include "app/bundles/bundle_status_reader.h"
#include "app/core/bundle_runtime_status.h"
#include "app/core/native_call_result.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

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
        // The rest of the bundle group. An unset member counts as a core without it (-2).
        std::function<bool()> bundleGroupBound;
        std::function<bool()> libraryPathKnown;
        // zyn_bundle_load_many and zyn_bundle_activate in a worker that opens the core again by
        // its path; the error text is read for a negative code.
        std::function<Future<NativeCallResult>(QByteArray utf8)> loadMany;
        std::function<Future<NativeCallResult>(QByteArray utf8)> activate;
        std::function<int(const QString& identityJson)> setClientIdentity;
        std::function<int(const QString& keyHex)> setSessionKey;
        std::function<int(const QString& switchId, quint64 sequence)> clearRemoteKillSwitch;
        std::function<std::optional<QString>()> lastError;
    };

    // The user text of an engaged switch in Chinese comes from the screens' text table.
    struct ChineseTexts {
        QString paused;
        QString updateHint;
        QString remotelyDisabled; // the connect's failure text, before the message
        bool chineseUi = false; // the application's language is Chinese
    };
    static constexpr qint64 kLoadCapBytes = 5 * 1024 * 1024;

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
    // The policy lists of the latest reading of the core; each none until the core reports it.
    const BundlePolicyLists& policyLists() const { return m_lists; }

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
    // Refreshes the status, then answers whether the switch is engaged.
    bool killSwitchEngaged();
    // What the user reads while engaged; none while released.
    std::optional<QString> killSwitchMessage(bool chineseTexts = true) const;
    void setChineseTexts(ChineseTexts texts) { m_chinese = std::move(texts); }
    // What a connect that found the switch engaged fails with, in the application's language.
    QString remoteDisabledText() const;
    // Engages at once from an engaged kill-switch envelope (the confirmed journal, an owner
    // the core named); other envelopes are ignored.
    void applyKillSwitchEnvelope(const Json& envelope);
    // The engaged policy as a remote clear names it; none without switch id, sequence or scope.
    std::optional<KillSwitchClearTarget> currentClearTarget() const;
    // zyn_bundle_clear_remote_kill_switch; 0 releases the policy with exactly this id and sequence.
    int clearRemoteKillSwitch(const QString& switchId, qint64 sequence);
    // The switch the core named as the owner after a refused clear.
    std::optional<KillSwitchClearTarget> clearOwnerFromLastError() const;
    // Releases locally the policy with exactly this id and sequence.
    void acknowledgeClear(const QString& switchId, qint64 sequence);

    // --- Core operations (results: the core's code, -2 without the export) --------------

    // A given part replaces the stored one (an empty text clears it); with no parts the
    // stored identity is sent again.
    int updateClientIdentity(std::optional<QString> airportId = std::nullopt, std::optional<QString> accountHash = std::nullopt,
        std::optional<QString> userEmail = std::nullopt, std::optional<QString> nodeId = std::nullopt);
    int setSessionKey(const QString& keyHex);
    // The provider's key into the core, before every load; failures are logged only.
    QCoro::Task<void> installSessionKey();
    // True only when the provider gave a key and the core took it.
    QCoro::Task<bool> installRecoverySessionKey();
    // Throws BundleException above 5 MiB of UTF-8; else the number staged or a negative code.
    QCoro::Task<qint64> loadMany(QString envelopesJson);
    QCoro::Task<qint64> activate(QString bundleId);
    // Session key and identity sent again, then a fresh status; false at the first failure.
    QCoro::Task<bool> prepareForReplay();
    // Logout: no identity parts, an empty session key, the reset identity "{}".
    int resetSession();

    const std::optional<QString>& nodeId() const { return m_nodeId; }
    bool bundleRuntimeRunning() const { return m_status.running; }

signals:
    // Each newly applied status that differs from the previous one.
    void statusChanged(const BundleRuntimeStatus& status);
    // Each kill-switch transition (engaged or released, with the engaged policy), and again
    // when an engaged switch turns out to need a newer core.
    void killSwitchEvent(bool engaged, const std::optional<KillSwitchPolicy>& policy);
    // Each list of the core's status whenever it changes, none when the core stops reporting it.
    void protocolTemplatesChanged(const std::optional<QList<ProtocolTemplateStatus>>& rows);
    void packetTemplatesChanged(const std::optional<QList<PacketTemplateStatus>>& rows);
    void flowPersonasChanged(const std::optional<QList<FlowPersonaStatus>>& rows);
    void scenarioPoliciesChanged(const std::optional<QList<ScenarioPolicyStatus>>& rows);

private:
    void onPollTick();
    void scheduleDisconnect();
    void applyLists(const BundlePolicyLists& next);
    bool groupBound() const;

    CoreAccess m_core;
    BundleRuntimeStatus m_status;
    BundlePolicyLists m_lists;
    bool m_engaged = false;
    bool m_releaseAllowed = false;
    bool m_coreUpdateRequired = false;
    std::optional<QString> m_lastClearError;
    ChineseTexts m_chinese;
    std::optional<QString> m_authAccountHash;
    std::optional<QString> m_userEmail;
    std::optional<QString> m_airportId;
    std::optional<QString> m_nodeId;

    std::function<Future<void>()> m_disconnectHook;
    bool m_disconnectHookSuppressed = false;
    std::function<Future<std::optional<QString>>()> m_sessionKeyHexProvider;
    std::function<bool()> m_pollGate;

    bool m_pollStarted = false;
    TimerHandle m_pollTimer;
    qint64 m_pollTicks = 0;
    qint64 m_skippedPollTicks = 0;
};
