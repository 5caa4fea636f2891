#pragma once

// Asks the service, at most once every 12 hours per session, to refresh the signed-in session
// ("session.refresh"). The time of the last attempt is kept per session in the preferences
// ("session_refresh_attempt_v1_" + hex SHA-256 of [tenant, device, session token]), so a new
// session has its own schedule. An invalid-session answer hands over to the caller's
// rejection callback; every other failure is ignored until the next 12 hours.
//
// Main thread; two starts for the same session share one refresh.

#include "app/platform/preferences_store.h"
#include "app/runtime/clock.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

class SessionRefresher {
public:
    static constexpr Duration interval = std::chrono::hours(12);

    struct Attempt {
        QString airportId;
        QString deviceId;
        QString sessionToken; // a secret: never printed
        qint64 generation = 0;
    };

    struct Dependencies {
        std::function<QCoro::Task<std::optional<Attempt>>()> loadAttempt;
        // The provider API selection of the configuration in force, none without one.
        std::function<std::optional<Json>(const Attempt&)> loadSelection;
        // Sends "session.refresh" with empty parameters; the reply's "d".
        std::function<QCoro::Task<Json>(Attempt attempt)> send;
        PreferencesSource preferences;
        Clock* clock = nullptr;
    };

    static SessionRefresher& instance();
    explicit SessionRefresher(Dependencies deps);

    static QString attemptKey(const Attempt& attempt);

    // Never fails. current is tested after every wait; onRejected runs after a 2002 answer.
    QCoro::Task<void> refresh(std::function<bool()> current, std::function<QCoro::Task<void>()> onRejected);

private:
    Dependencies m_deps;
    QSet<QString> m_inFlight;
};
