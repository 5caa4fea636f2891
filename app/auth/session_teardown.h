#pragma once

// The one tunnel-teardown transaction that a logout, the teardown of a session the service
// rejected and the local identity reset share: the tunnel is stopped inside a connection
// teardown scope and the account is cleared only once it is confirmed down. This object keeps
// which of the three runs (they exclude each other), whether a rejected session is kept only
// because its teardown did not complete, and the error of the last failed logout.
//
// Main thread.

#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AuthGateServices;

class SessionTeardown {
public:
    enum class Running { none, logout, rejectedSession, identityReset };
    // kept: the service rejected the session, the teardown did not complete, and the session is
    // kept only so that the user can retry it by logging out.
    enum class RejectedSession { none, kept };

    struct Result {
        std::optional<QString> error;
        bool stillConnected = false;
    };
    using Action = std::function<QCoro::Task<void>()>;

    SessionTeardown(AuthGateServices& services, Clock& clock, Duration stepLimit);

    // False while another teardown runs.
    bool begin(Running kind);
    void end() { m_running = Running::none; }
    Running running() const { return m_running; }
    bool active() const { return m_running != Running::none; }

    RejectedSession rejectedSession() const { return m_rejected; }
    void keepRejectedSession() { m_rejected = RejectedSession::kept; }
    void settleRejectedSession() { m_rejected = RejectedSession::none; }

    void setLogoutError(QString error) { m_logoutError = std::move(error); }
    std::optional<QString> takeLogoutError() { return std::exchange(m_logoutError, std::nullopt); }

    // Stops the tunnel (within the step limit), asks whether it is still connected (within the
    // step limit) and runs action only once it is down, inside the connection teardown scope,
    // which is closed in every case. A failure of the stop or the check is the result's error;
    // the action's own failure propagates. Once owner is gone nothing more is asked or run.
    QCoro::Task<Result> transaction(Action action, std::shared_ptr<bool> owner);

private:
    AuthGateServices& m_services;
    Clock& m_clock;
    Duration m_stepLimit;
    Running m_running = Running::none;
    RejectedSession m_rejected = RejectedSession::none;
    std::optional<QString> m_logoutError;
};
