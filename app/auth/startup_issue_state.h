#pragma once

// The environment issue of the start-up, as the gate records it and the issue screen shows it:
// the failure with its class, the re-checks it schedules (automatically, quietly with the issue
// kept on screen, or asked for by the user), the 60 s after which a missing device identity
// may be waived, and the actions started from the screen. The gate runs the re-checks and the
// actions; this object keeps where they stand.
//
// Main thread. Timers go with the object.

#include "app/runtime/clock.h"

#include <QString>

#include <functional>
#include <optional>

// What the start-up issue screen shows and offers.
struct StartupIssue {
    bool slow = false;
    bool network = false;
    bool localIdentity = false;
    bool deviceIdentityUnavailable = false;
    bool retryAllowed = false;
    bool resetOffered = false;
    bool waiverOffered = false;
    // The last reset met a sign-out that has not reached the server: its confirmation warns.
    bool logoutRevocationPending = false;
    // An issue action (the waiver, the reset) runs: every action is disabled.
    bool busy = false;
    QString error;
    bool operator==(const StartupIssue&) const = default;
};

class StartupIssueState {
public:
    // slow: a stage missed the UI deadline and still runs. The others are the failure's class:
    // deviceIdentity is "locked", the two storage classes are the local identity's.
    enum class Kind { slow, network, deviceIdentity, identityStorage, keyJournal, other };
    // The waiver of a missing device identity: offered 60 s after such an issue first showed.
    enum class Waiver { notStarted, counting, offered };
    // quiet: a re-check runs with the issue kept on screen and its actions blocked; a Retry
    // pressed meanwhile waits for the re-check's end (quietRetryRequested, then retryRequested
    // once the run ended without an issue).
    enum class Recheck { none, quiet, quietRetryRequested, retryRequested };
    enum class Action { none, waiver, reset };
    // Whether the last reset attempt met a sign-out that had not reached the server.
    enum class LastReset { none, metPendingLogout };

    struct Hooks {
        Clock* clock = nullptr;
        Duration waiverDelay {};
        // The waiver became available, or the automatic re-check is due.
        std::function<void()> waiverOffered;
        std::function<void()> autoRetryDue;
    };

    explicit StartupIssueState(Hooks hooks);
    ~StartupIssueState();
    StartupIssueState(const StartupIssueState&) = delete;
    StartupIssueState& operator=(const StartupIssueState&) = delete;

    // The class of a failure from its text; a network error is "network" whatever it says.
    static Kind classify(const QString& error, bool networkError);
    // "other", "network", "identity_storage", "key_journal", "locked" (a slow stage is "other").
    static QString className(Kind kind);

    // Records the issue; a deadline is Kind::slow.
    void record(Kind kind, bool stageReached, const QString& error);
    void clear() { m_failure.reset(); }
    bool present() const { return m_failure.has_value(); }
    std::optional<Kind> kind() const;
    QString error() const;
    bool slow() const { return kind() == Kind::slow; }
    bool network() const { return kind() == Kind::network; }
    bool deviceIdentityUnavailable() const { return kind() == Kind::deviceIdentity; }
    bool localIdentity() const;
    bool retryAllowed() const;
    // Whether the screen offers the reset, given that the reset can run at all.
    bool resetOffered(bool resetAvailable) const;
    // The issue as the screen shows it; none without an issue.
    std::optional<StartupIssue> issue(bool resetAvailable) const;

    // Every advance ends the running device identity wait.
    qint64 environmentGeneration() const { return m_environmentGeneration; }
    qint64 advanceEnvironment() { return ++m_environmentGeneration; }
    // How often the device identity was ready in this issue (the back-off of the wait).
    int takeDeviceIdentityReady() { return m_deviceIdentityReady++; }

    // Starts the 60 s once per issue of a missing device identity.
    void startWaiverCount();
    // The device identity is there: the waiver and the wait's back-off start over.
    void resetWaiver();
    Waiver waiver() const { return m_waiver; }

    int autoRetries() const { return m_autoRetries; }
    int countAutoRetry() { return ++m_autoRetries; }
    void scheduleAutoRetry(Duration delay);
    void cancelAutoRetry() { m_autoRetryTimer.cancel(); }

    // The issue kept on screen while the quiet re-check numbered checkGeneration runs.
    void hold(std::optional<StartupIssue> issue, qint64 checkGeneration);
    std::optional<StartupIssue> heldFor(qint64 checkGeneration) const;
    void dropHeld() { m_held.reset(); }

    Recheck recheck() const { return m_recheck; }
    bool actionsBlocked() const { return m_recheck == Recheck::quiet || m_recheck == Recheck::quietRetryRequested; }
    void beginQuietRecheck();
    // A Retry while the actions are blocked waits for the re-check's end.
    void requestRetry();
    // The quiet re-check passed the session restore: a waiting Retry is void.
    void restorePassed();
    // The re-check ended without an issue: the actions are no longer blocked.
    void recheckEnded();
    // The re-check ended in an issue: whether a waiting Retry is to run now.
    bool takeRetryRequest();

    Action action() const { return m_action; }
    void setAction(Action action) { m_action = action; }
    LastReset lastReset() const { return m_lastReset; }
    void setLastReset(LastReset lastReset) { m_lastReset = lastReset; }

private:
    struct Failure {
        Kind kind = Kind::other;
        bool stageReached = false;
        QString error;
    };

    Hooks m_hooks;
    std::optional<Failure> m_failure;
    qint64 m_environmentGeneration = 0;
    int m_deviceIdentityReady = 0;
    Waiver m_waiver = Waiver::notStarted;
    TimerHandle m_waiverTimer;
    int m_autoRetries = 0;
    TimerHandle m_autoRetryTimer;
    std::optional<StartupIssue> m_held;
    qint64 m_heldGeneration = -1;
    Recheck m_recheck = Recheck::none;
    Action m_action = Action::none;
    LastReset m_lastReset = LastReset::none;
};
