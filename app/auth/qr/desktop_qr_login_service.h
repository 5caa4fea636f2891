#pragma once

// Signs a signed-out desktop in through a phone that is already signed in: "qr.init" opens a
// login session whose QR content the panel shows, and "qr.status" polls it, each poll proving
// the per-session channel secret with an HMAC over the sid and the poll's time. Every request
// is bound to a scope (airport, device, login generation, configuration generation) checked
// again after each wait; the operation identifiers live in a journal in secure storage, so a
// session survives a restart and a retried request reuses its idempotency key.
//
// One instance belongs to one panel; the journal and its lock are process-wide. Main thread.

#include "app/auth/qr/desktop_qr_login_errors.h"
#include "app/auth/qr/qr_login_types.h"
#include "app/runtime/json.h"
#include "app/transport/encrypted_http.h"

#include <qcoro/qcorotask.h>

#include <QHash>
#include <QString>

#include <functional>
#include <optional>

class SecureStorageAccess;

class DesktopQrLoginService {
public:
    static constexpr const char* journalSlot = "security_desktop_qr_login_operation";

    struct Dependencies {
        std::function<QCoro::Task<QString>()> deviceId; // DeviceManager.deviceId
        std::function<QCoro::Task<QString>()> deviceName; // DeviceManager.getDeviceName
        std::function<QString()> airportId; // the built-in tenant when none is set
        std::function<qint64()> configGeneration;
        std::function<qint64()> sessionGeneration;
        std::function<QString()> middlewareUrl;
        // Whether the provider contract advertises the operation as a pre-auth V3 mutation.
        std::function<QCoro::Task<bool>(QString op, QString airport, QString device)> routeAdvertised;
        // EncryptedHttp.postEncrypted on "/api/v3/client/pre-auth/query".
        std::function<QCoro::Task<Json>(Json body, qint64 sessionGeneration, QString airport, EncryptedHttpOptions options)> post;
        std::function<QCoro::Task<bool>()> refreshKey; // KeyManager.refreshKey
        SecureStorageAccess* storage = nullptr;
        std::function<QString()> newUuid; // lower-case version-4 UUID
        QString platform = QStringLiteral("linux");
    };

    static Dependencies productionDependencies();
    explicit DesktopQrLoginService(Dependencies deps);

    QCoro::Task<QrLoginSession> startSession(QString airportId);
    QCoro::Task<QrLoginStatus> queryStatus(QrLoginSession session);
    // The scope without the airport comparison.
    QCoro::Task<void> checkSessionBinding(QrLoginSession session);
    // Device and configuration only: applying a login moves the session generation on.
    QCoro::Task<void> checkDeviceAndConfig(QrLoginSession session);
    QCoro::Task<void> clearSessionJournal(QrLoginSession session);

    // The signature of a poll: HMAC-SHA256 keyed with the channel secret over sid ":" ts, hex.
    static QString statusSignature(const QString& channelSecret, const QString& sid, qint64 ts);
    // Whether qr content is a link bound to this session and airport (and free of the secret).
    static bool contentBoundToSession(const QString& content, const QString& sid, const QString& airportId, const QString& channelSecret);
    // The entry rules of the journal; throws "desktop QR operation journal malformed".
    static std::optional<Json> parseJournalEntry(const Json& journal, const QString& airportId, const QString& deviceId);
    static QString journalKey(const QString& airportId, const QString& deviceId);

private:
    QCoro::Task<QrLoginScope> scopeFor(QString airportId);
    QCoro::Task<void> verifyBinding(QrLoginScope scope, bool compareAirport);
    QCoro::Task<void> checkScope(QrLoginScope scope, bool compareAirport);
    QCoro::Task<bool> scopeStillValid(QrLoginScope scope);
    static QrLoginScope scopeOfSession(const QrLoginSession& session);

    QCoro::Task<Json> readJournal();
    QCoro::Task<void> writeJournal(Json journal);
    QCoro::Task<QrOperationRecord> initOperation(QrLoginScope scope);
    QCoro::Task<void> verifyInitWinner(QrLoginScope scope, QrOperationRecord record);
    QCoro::Task<std::optional<Json>> readJournalEntry(QrLoginScope scope);
    QCoro::Task<void> commitInitResult(QrLoginScope scope, Json entry);
    QCoro::Task<QrOperationRecord> statusOperation(QrLoginScope scope, QString sid);
    QCoro::Task<void> clearJournalEntry(
        QString airportId, QString deviceId, std::optional<QString> sid, std::optional<QString> initId, std::optional<QString> statusId);

    // One pre-auth operation with its operation record, through the encrypted path.
    QCoro::Task<Json> send(QString op, Json params, qint64 t, QrLoginScope scope, QrOperationRecord record);
    QCoro::Task<Json> init(QrLoginScope scope, QString deviceName, QString platform, QrOperationRecord record);
    QCoro::Task<Json> status(QString sid, QrLoginScope scope, QString channelSecret, QrOperationRecord record);
    QCoro::Task<void> ensureV3Route(QString op, QrLoginScope scope);
    // Throws the failure as the user sees it (the device key recovered or not, else described).
    QCoro::Task<void> throwMapped(std::exception_ptr error, DesktopQrStep step);
    static std::exception_ptr describeFailure(const std::exception_ptr& error, DesktopQrStep step);
    static bool refusedForGood(const std::exception_ptr& error);
    qint64 nowSeconds() const;

    Dependencies m_deps;
    QHash<QString, QrOperationRecord> m_operations;
};
