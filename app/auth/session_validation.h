#pragma once

// The record of the service's last acceptance of the stored session ("auth_last_validated_at",
// milliseconds since the epoch) and the 72 h offline trust read from it, with the stream of
// accepted session generations that the deferred verification listens to.
//
// Main thread. sessionAccepted is emitted synchronously by recordSessionValidated.

#include "app/platform/preferences_store.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QObject>

#include <optional>

class SessionValidation : public QObject {
    Q_OBJECT
public:
    static constexpr Duration offlineTrustWindow = std::chrono::hours(72);

    enum class TrustState { valid, absent, expired, unreadable };
    struct OfflineTrust {
        TrustState state = TrustState::absent;
        std::optional<Duration> age;
    };

    static SessionValidation& instance();
    SessionValidation(PreferencesSource preferences, Clock& clock);

    // Emits sessionAccepted, then stores now; a failed store is ignored.
    QCoro::Task<void> recordSessionValidated(qint64 generation);
    // Never fails: a missing record is absent, a broken one unreadable.
    QCoro::Task<OfflineTrust> readOfflineTrust();
    static QString stateName(TrustState state);

signals:
    void sessionAccepted(qint64 generation);

private:
    PreferencesSource m_preferences;
    Clock& m_clock;
};
