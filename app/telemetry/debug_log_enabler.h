#pragma once

// Turns a verified two-factor grant into a running debug-log session of SecureLogger: a
// fresh in-memory key, the emptied log file, an expiry no later than the token's own nor the
// grant's lifetime, and the timer that ends it. Concurrent enables are settled by the
// logger's attempt counter: only the newest may activate, and each re-checks it after every
// wait. Nothing is sent to the service in the build's transport mode.
//
// Threads: main thread only. Every failure is thrown to the caller (the Tools page).

#include "app/runtime/clock.h"
#include "app/telemetry/debug_token_grant.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class SecureLogger;

// What a session may do with the service in the build's client transport mode.
enum class DebugLogTransportMode { localOnly, unavailable };
QString debugLogTransportModeName(DebugLogTransportMode mode); // "DebugLogTransportMode.localOnly"
// "v3-required" gives localOnly; anything else unavailable.
DebugLogTransportMode debugLogTransportModeFor(const QString& clientTransportMode);

class DebugLogEnabler {
public:
    // Answers true while the tenant, the session generation and the device are those the code
    // was verified for; may throw, which counts as false.
    using ScopeCheck = std::function<bool()>;
    using RandomSource = std::function<QByteArray(int)>;

    struct Dependencies {
        SecureLogger* logger = nullptr; // nullptr: SecureLogger::instance()
        Clock* clock = nullptr; // nullptr: the process clock
        RandomSource random; // empty: the secure generator
        std::function<QString()> clientTransportMode; // empty: the build's
    };

    DebugLogEnabler();
    explicit DebugLogEnabler(Dependencies deps);
    static DebugLogEnabler& instance();

    // Throws DiagnosticsStateError("debug grant scope changed; retry 2FA") unless check answers true.
    static void ensureDebugGrantScope(const ScopeCheck& check);

    DebugLogTransportMode transportMode() const;

    // The whole enable of the Tools page; afterStart runs (for the panel's refresh) once the
    // session runs and the scope still holds.
    QCoro::Task<void> enableWithDebugToken(DebugTokenGrant grant, ScopeCheck scope, std::function<void()> afterStart = {});
    QCoro::Task<void> enableLocal(QString debugToken, Duration duration, ScopeCheck scope);
    QCoro::Task<void> activate(std::optional<QDateTime> tokenExpiry, QString debugToken, Duration duration, int attempt, ScopeCheck scope);

private:
    SecureLogger& logger() const;
    Clock& clock() const;
    static bool scopeHolds(const ScopeCheck& check);

    Dependencies m_deps;
};
