/*
 * Checks a two-factor grant step by step and, if it holds, replaces the logger's current session
 * with a new encrypted one. enableWithDebugToken vets the scope, transport mode, grant and time
 * left, then hands token and duration to enableLocal, which takes an attempt number from the
 * logger and passes it to activate. The logger and its attempt counter are the shared state:
 * activate compares its number with the counter and gives up if a newer attempt has started. The
 * time left is worked out again along the way, so the session length can only shrink.
 */
#include "app/telemetry/debug_log_enabler.h"

#include "app/api/deployment_values.h"
#include "app/log/diagnostics_errors.h"
#include "app/log/log_record.h"
#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/worker.h"

#include <QFile>

QString debugLogTransportModeName(DebugLogTransportMode mode)
{
    return mode == DebugLogTransportMode::localOnly ? QStringLiteral("DebugLogTransportMode.localOnly")
                                                    : QStringLiteral("DebugLogTransportMode.unavailable");
}

DebugLogTransportMode debugLogTransportModeFor(const QString& clientTransportMode)
{
    return clientTransportMode == QLatin1String("v3-required") ? DebugLogTransportMode::localOnly : DebugLogTransportMode::unavailable;
}

DebugLogEnabler::DebugLogEnabler()
    : DebugLogEnabler(Dependencies {})
{
}

DebugLogEnabler::DebugLogEnabler(Dependencies deps)
    : m_deps(std::move(deps))
{
    // Both functions are filled in here because transportMode and activate call them without a
    // check. The logger and clock pointers may stay null, as their accessors pick the shared
    // instance on each call.
    if (!m_deps.random)
        m_deps.random = &Crypto::randomBytes;
    if (!m_deps.clientTransportMode)
        m_deps.clientTransportMode = &DeploymentValues::clientTransportMode;
}

DebugLogEnabler& DebugLogEnabler::instance()
{
    static DebugLogEnabler* enabler = new DebugLogEnabler; // lives until exit
    return *enabler;
}

SecureLogger& DebugLogEnabler::logger() const
{
    return m_deps.logger ? *m_deps.logger : SecureLogger::instance();
}

Clock& DebugLogEnabler::clock() const
{
    return m_deps.clock ? *m_deps.clock : Clock::instance();
}

DebugLogTransportMode DebugLogEnabler::transportMode() const
{
    return debugLogTransportModeFor(m_deps.clientTransportMode());
}

bool DebugLogEnabler::scopeHolds(const ScopeCheck& check)
{
    try {
        // An empty check counts as a scope that no longer holds, so a caller that passes none gets
        // no session.
        return check && check();
    } catch (...) {
        return false;
    }
}

void DebugLogEnabler::ensureDebugGrantScope(const ScopeCheck& check)
{
    if (!scopeHolds(check))
        throw DiagnosticsStateError(QStringLiteral("debug grant scope changed; retry 2FA"));
}

QCoro::Task<void> DebugLogEnabler::enableWithDebugToken(DebugTokenGrant grant, ScopeCheck scope, std::function<void()> afterStart)
{
    ensureDebugGrantScope(scope);
    if (transportMode() == DebugLogTransportMode::unavailable)
        throw DiagnosticsStateError(QStringLiteral("invalid client transport mode"));
    if (!grant.isValid())
        throw DiagnosticsStateError(QStringLiteral("invalid or expired debug token grant"));
    if (!grant.debugToken || grant.debugToken->isEmpty() || !grant.lifetime)
        throw DiagnosticsStateError(QStringLiteral("missing debug token grant"));
    if (!grant.remaining(clock().wallNow()))
        throw DiagnosticsStateError(QStringLiteral("debug token expired before enable (clock skew or delayed dialog)"));
    // Scope and time left are read a second time right before the start, and this second reading
    // sets the length. With 900 s to the token's expiry and a lifetime of 600 s, the session gets
    // 600 s.
    ensureDebugGrantScope(scope);
    const std::optional<Duration> remaining = grant.remaining(clock().wallNow());
    if (!remaining)
        throw DiagnosticsStateError(QStringLiteral("debug token expired before local logging enable"));
    co_await enableLocal(*grant.debugToken, *remaining, scope);
    // The scope may have changed while enableLocal was waiting; then the caller gets an error and
    // afterStart is not run.
    ensureDebugGrantScope(scope);
    if (afterStart)
        afterStart();
}

QCoro::Task<void> DebugLogEnabler::enableLocal(QString debugToken, Duration duration, ScopeCheck scope)
{
    const QString token = debugToken.trimmed();
    if (!DebugTokenGrant::matchesTokenPattern(token))
        throw ArgumentError(QStringLiteral("debug_token"), QStringLiteral("debug_token is invalid"));
    if (duration.count() <= 0)
        throw ArgumentError(QStringLiteral("duration"), QStringLiteral("debug logging duration must be positive"));
    const std::optional<QDateTime> expiry = DebugTokenGrant::tokenExpiry(token);
    const std::optional<Duration> untilExpiry = expiry ? DebugTokenGrant::timeUntil(*expiry, clock().wallNow()) : std::nullopt;
    if (!untilExpiry)
        throw DiagnosticsStateError(QStringLiteral("debug token expired"));

    SecureLogger& log = logger();
    const int attempt = log.startEnableAttempt(DebugLogSessionType::airportTwoFactor);
    // Clears the pending mark only while this attempt is the newest, so a late finisher does not
    // wipe the mark of the attempt that replaced it.
    auto settlePending = [&log, attempt] {
        if (log.enableAttempt() == attempt && log.pendingType() == DebugLogSessionType::airportTwoFactor)
            log.clearPendingType();
    };
    try {
        if (log.enableAttempt() == attempt && scopeHolds(scope))
            co_await activate(expiry, token, std::min(duration, *untilExpiry), attempt, scope);
    } catch (...) {
        settlePending();
        throw;
    }
    settlePending();
}

QCoro::Task<void> DebugLogEnabler::activate(
    std::optional<QDateTime> tokenExpiry, QString debugToken, Duration duration, int attempt, ScopeCheck scope)
{
    SecureLogger& log = logger();
    log.disable(false, false);
    // If a newer attempt has started by now, the logger is its business, and this one leaves
    // before touching the file.
    if (log.enableAttempt() != attempt)
        co_return;
    // The new session's file starts empty: records of an earlier key could never be read.
    if (const std::optional<QString> file = log.debugLogFile(true, false)) {
        const QString path = *file;
        auto empty = [path] {
            QFile out(path);
            if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                out.flush();
        };
        co_await runInWorker(std::move(empty));
    }
    // The wait for the worker let other main-thread code run, so attempt and scope are both asked
    // again before a key is made.
    if (log.enableAttempt() != attempt || !scopeHolds(scope))
        co_return;
    const QDateTime now = clock().wallNow();
    if (tokenExpiry) {
        const std::optional<Duration> untilExpiry = DebugTokenGrant::timeUntil(*tokenExpiry, now);
        if (!untilExpiry)
            throw DiagnosticsStateError(QStringLiteral("debug token expired before logging enable"));
        // Emptying the file used up some time: with 600 s asked for and 598 s now left on the
        // token, the session gets 598 s.
        duration = std::min(duration, *untilExpiry);
    }
    QDateTime end = now.addMSecs(duration.count());
    if (tokenExpiry && !(end < *tokenExpiry))
        end = *tokenExpiry;
    log.beginSession(m_deps.random(Crypto::kAesKeyBytes), debugToken, DebugLogSessionType::airportTwoFactor, end);
    // The new file's first record; straight to this session's logger.
    log.log(QStringLiteral("[SecureLogger] Encrypted debug logging enabled until ") + formatLogTimestamp(end.toUTC()));
}
