#pragma once

// Makes this installation one of the signed-in account's devices and keeps it so: binds one
// user at a time, registers the device, sends heartbeats on a period the service may steer,
// backs off when they fail, registers again when the service forgot the device, and ends the
// session on the two verdicts that end it (kicked; offline because of the device limit). It
// also serves the account's device list and the removal of a device.
//
// Every asynchronous step captures the session (epoch, user) it began in; a result that
// arrives after the session ended is dropped, never applied.
//
// Threads: main thread only; the callbacks run on it.

#include "app/identity/device_fingerprint_data.h"
#include "app/identity/device_list_result.h"
#include "app/identity/device_register_result.h"
#include "app/identity/device_remove_result.h"
#include "app/identity/heartbeat_result.h"
#include "app/identity/network_facts.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class DeviceQueries;
class DeviceStateStore;

class DeviceManager {
public:
    struct Dependencies {
        DeviceQueries* queries = nullptr;
        DeviceStateStore* store = nullptr;
        Clock* clock = nullptr;
        // The installation's device identifier; throws when it cannot be had.
        std::function<QCoro::Task<QString>()> deviceId;
        std::function<QCoro::Task<DeviceFingerprintData>()> fingerprint;
        std::function<QCoro::Task<NetworkFacts>()> networkFacts;
        // The parts of the device name: the host name, the OS product up to its version and
        // the machine's fully qualified name.
        std::function<QString()> hostName;
        std::function<QString()> productName;
        std::function<QCoro::Task<QString>()> computerName;
        // Hands on the subscription version a heartbeat reported (may throw; logged).
        std::function<void(const std::optional<QString>&)> recordSubscriptionVersion;
        // Uniform in [0, bound); not for secrets (jitter and retry spread only).
        std::function<quint64(quint64 bound)> random;
    };

    static constexpr qint64 kDefaultHeartbeatSeconds = 300;

    // Over the service API client, secure storage and the device identifier store.
    static DeviceManager& instance();
    explicit DeviceManager(Dependencies deps);
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;
    ~DeviceManager();

    // Session binding.
    qint64 bindUser(const QString& user);
    bool isCurrent(qint64 epoch, const std::optional<QString>& user) const;
    qint64 bumpEpoch();
    QCoro::Task<void> persistUserId();
    void forgetSession();
    QCoro::Task<void> resetForLogout();
    QCoro::Task<bool> releaseUser(QString user);
    QCoro::Task<bool> bindUserIfStillValid(QString user, std::function<bool()> stillValid);
    // Binds the stored account owner at start without advancing the epoch.
    void adoptStoredUser(const std::optional<QString>& user);
    // At start, once secure storage is ready: loads the device identifier and binds the
    // account owner the key bundle names. owner gives that owner (none when signed out).
    QCoro::Task<void> initialize(std::function<QCoro::Task<std::optional<QString>>()> owner);
    // Before a key operation while a provisional identifier waits to be settled: resolves
    // (and so settles) the device identifier; when it changed, binds the owner owner gives.
    QCoro::Task<void> resolveDeviceIdForKeyOperation(std::function<QCoro::Task<std::optional<QString>>()> owner);

    // Registration and heartbeat.
    QCoro::Task<DeviceRegisterResult> registerDevice(QString user);
    Future<DeviceRegisterResult> reRegister();
    void startHeartbeat();
    void stopHeartbeat();
    void scheduleHeartbeat(bool jitter = false);
    void backOffHeartbeat();
    QCoro::Task<HeartbeatResult> sendHeartbeat();
    void onKicked(const QString& reason);
    void onDeviceLimit(const QString& message);
    QCoro::Task<QString> getDeviceName();

    // Device list and removal.
    QCoro::Task<DeviceListResult> getDeviceList(qint64 epoch, std::optional<QString> user);
    Future<DeviceListResult> deviceList();
    QCoro::Task<bool> alreadyRegistered(QString id);
    QCoro::Task<DeviceRemoveResult> removeDevice(QString target);

    // Installed by the authentication gate; the kicked one takes the reason, the other the
    // service's message.
    std::function<void(const QString&)> onDeviceKicked;
    std::function<void(const QString&)> onDeviceLimitReached;

    const std::optional<QString>& userId() const { return m_userId; }
    const std::optional<QString>& knownDeviceId() const { return m_deviceId; }
    bool isRegistered() const { return m_isRegistered; }
    bool deviceLimitReached() const { return m_deviceLimitReached; }
    qint64 heartbeatIntervalSeconds() const { return m_heartbeatIntervalSeconds; }
    qint64 heartbeatFailures() const { return m_heartbeatFailures; }
    qint64 sessionEpoch() const { return m_sessionEpoch; }
    bool heartbeatArmed() const { return m_heartbeatTimer.isActive(); }

    // Local date and time without a zone, with milliseconds: 2025-03-01T14:05:09.123.
    static QString registrationStamp(const QDateTime& when);

private:
    QCoro::Task<QString> resolveDeviceId();
    QCoro::Task<void> writeRegisteredAt();
    QCoro::Task<void> clearRegisteredAt();
    QCoro::Task<void> commitRegistration(std::shared_ptr<bool> committed);
    // Up to three attempts; the reply, or none when the session ended. Throws the last error.
    QCoro::Task<std::optional<Json>> sendRegistration(qint64 epoch, QString user, QString id, Json params, std::shared_ptr<bool> committed);
    QCoro::Task<void> commitRemoval(bool self, std::shared_ptr<bool> committed);
    QCoro::Task<void> runReRegistration(Completer<DeviceRegisterResult> completer, QString user);
    void leaveRegisteredState();
    void armPeriodic(Duration period);
    void fireHeartbeat();
    Duration fullJitter(Duration period);

    Dependencies m_deps;
    TimerHandle m_heartbeatTimer;
    std::optional<QString> m_deviceId;
    std::optional<QString> m_userId;
    bool m_isRegistered = false;
    bool m_deviceLimitReached = false;
    qint64 m_heartbeatIntervalSeconds = kDefaultHeartbeatSeconds;
    qint64 m_heartbeatFailures = 0;
    bool m_heartbeatInFlight = false;
    qint64 m_sessionEpoch = 0;
    std::optional<Completer<DeviceRegisterResult>> m_reRegistration;
    std::optional<Future<DeviceListResult>> m_listRequest;
    qint64 m_listEpoch = -1;
};
