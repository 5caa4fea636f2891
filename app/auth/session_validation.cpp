/*
 * Announces an accepted session to listeners, then stores the current wall-clock time under one
 * preferences key; the reader turns that time back into an age and a trust state. Both coroutines
 * ask the same preferences source and the same clock, so the stored value and the later comparison
 * share a time base. Storage errors end inside the coroutines: the write drops them, the read
 * reports them as unreadable.
 */
#include "app/auth/session_validation.h"

#include "app/api/mark_session_validated.h"
#include "app/runtime/spawn.h"
#include "app/storage/process_preferences.h"

namespace {

const QString kLastValidated = QStringLiteral("auth_last_validated_at");

} // namespace

SessionValidation& SessionValidation::instance()
{
    static SessionValidation validation(ProcessPreferences::source(), Clock::instance());
    return validation;
}

void markSessionValidated(qint64 generation)
{
    spawn(SessionValidation::instance().recordSessionValidated(generation), QStringLiteral("session validated"));
}

SessionValidation::SessionValidation(PreferencesSource preferences, Clock& clock)
    : m_preferences(std::move(preferences))
    , m_clock(clock)
{
}

QCoro::Task<void> SessionValidation::recordSessionValidated(qint64 generation)
{
    Q_EMIT sessionAccepted(generation);
    try {
        const Future<std::shared_ptr<PreferencesStore>> opened = m_preferences();
        const std::shared_ptr<PreferencesStore> prefs = co_await opened;
        const Future<bool> stored = prefs->setInt(kLastValidated, m_clock.wallNowMs());
        co_await stored;
    } catch (...) {
        // The next acceptance writes it again.
    }
}

QCoro::Task<SessionValidation::OfflineTrust> SessionValidation::readOfflineTrust()
{
    try {
        const Future<std::shared_ptr<PreferencesStore>> opened = m_preferences();
        const std::shared_ptr<PreferencesStore> prefs = co_await opened;
        const std::optional<qint64> at = prefs->getInt(kLastValidated);
        if (!at)
            co_return OfflineTrust { TrustState::absent, std::nullopt };
        const Duration age = std::chrono::milliseconds(m_clock.wallNowMs() - *at);
        // A negative age means the clock now stands before the recorded time; it counts as
        // expired, or setting the clock back would stretch the window. Exactly 72 h still passes:
        // 259200000 ms is valid, 259200001 ms is expired.
        if (age < Duration::zero() || age > offlineTrustWindow)
            co_return OfflineTrust { TrustState::expired, age };
        co_return OfflineTrust { TrustState::valid, age };
    } catch (...) {
        co_return OfflineTrust { TrustState::unreadable, std::nullopt };
    }
}

QString SessionValidation::stateName(TrustState state)
{
    switch (state) {
    case TrustState::valid:
        return QStringLiteral("valid");
    case TrustState::absent:
        return QStringLiteral("absent");
    case TrustState::expired:
        return QStringLiteral("expired");
    // Leaves the switch for the shared return, so a value outside the enum also reads
    // "unreadable".
    case TrustState::unreadable:
        break;
    }
    return QStringLiteral("unreadable");
}
