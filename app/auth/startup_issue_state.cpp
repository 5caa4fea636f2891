/*
 * Sorts a failure text into a class and derives from the recorded failure what the issue screen
 * may offer. The flags are computed on each issue() call from the failure, waiver, re-check and
 * action states, so no cached copy has to be kept in step. Two single-shot timers report through
 * the hooks, and a small state machine remembers a Retry asked for during a quiet re-check until
 * that run ends.
 */
#include "app/auth/startup_issue_state.h"

namespace {

bool containsAny(const QString& text, std::initializer_list<const char*> parts)
{
    for (const char* part : parts)
        if (text.contains(QLatin1String(part)))
            return true;
    return false;
}

// Storage that no re-check can repair: only the reset helps.
bool unrecoverableStorage(const QString& text)
{
    // These phrases must also stand in classify's identityStorage list: retryAllowed consults them
    // for that class only, so a phrase added here alone would change nothing.
    return containsAny(text, { "storage keyring not writable", "secure storage has no write key", "protected storage field unreadable" });
}

} // namespace

StartupIssueState::StartupIssueState(Hooks hooks)
    : m_hooks(std::move(hooks))
{
}

StartupIssueState::~StartupIssueState()
{
    // Both timer callbacks capture this, so neither may fire once the object is gone.
    m_waiverTimer.cancel();
    m_autoRetryTimer.cancel();
}

StartupIssueState::Kind StartupIssueState::classify(const QString& text, bool networkError)
{
    // Tested ahead of networkError, so a text with this phrase is deviceIdentity even when the
    // flag is set. The first match wins throughout.
    if (text.contains(QLatin1String("device identity unavailable")))
        return Kind::deviceIdentity;
    if (networkError || containsAny(text, { "V3 key operation network failure", "V3 bootstrap failed" }))
        return Kind::network;
    if (containsAny(text,
            { "authentication operation must settle before key rotation", "unresolved identity operation belongs to another account",
                "pending refresh proof unavailable" }))
        return Kind::keyJournal;
    if (containsAny(text,
            { "identity storage reload failed", "identity storage commit failed", "secure storage key state unstable",
                "storage keyring not writable", "secure storage has no write key", "protected storage field unreadable" }))
        return Kind::identityStorage;
    return Kind::other;
}

QString StartupIssueState::className(Kind kind)
{
    switch (kind) {
    case Kind::network:
        return QStringLiteral("network");
    case Kind::identityStorage:
        return QStringLiteral("identity_storage");
    case Kind::keyJournal:
        return QStringLiteral("key_journal");
    case Kind::deviceIdentity:
        return QStringLiteral("locked");
    case Kind::slow:
    case Kind::other:
        break;
    }
    return QStringLiteral("other");
}

void StartupIssueState::record(Kind kind, bool stageReached, const QString& error)
{
    m_failure = Failure { kind, stageReached, error };
}

std::optional<StartupIssueState::Kind> StartupIssueState::kind() const
{
    if (!m_failure)
        return std::nullopt;
    return m_failure->kind;
}

QString StartupIssueState::error() const
{
    return m_failure ? m_failure->error : QString();
}

bool StartupIssueState::localIdentity() const
{
    return m_failure && m_failure->stageReached && (m_failure->kind == Kind::identityStorage || m_failure->kind == Kind::keyJournal);
}

bool StartupIssueState::retryAllowed() const
{
    if (!m_failure || !m_failure->stageReached)
        return false;
    // "secure storage has no write key" is identityStorage and unrecoverable, so Retry is refused
    // while localIdentity() still lets the reset be offered. "identity storage commit failed" has
    // the same class but keeps Retry.
    const bool unrecoverable
        = m_failure->kind == Kind::keyJournal || (m_failure->kind == Kind::identityStorage && unrecoverableStorage(m_failure->error));
    return !unrecoverable;
}

bool StartupIssueState::resetOffered(bool resetAvailable) const
{
    // Both retryAllowed() and localIdentity() require stageReached, so a failure before the stage
    // offers no reset. Kind::other with the stage reached does offer it.
    return m_failure && (retryAllowed() || localIdentity()) && !deviceIdentityUnavailable() && !network() && !slow() && resetAvailable;
}

std::optional<StartupIssue> StartupIssueState::issue(bool resetAvailable) const
{
    if (!m_failure)
        return std::nullopt;
    StartupIssue i;
    i.slow = slow();
    i.network = network();
    i.localIdentity = localIdentity();
    i.deviceIdentityUnavailable = deviceIdentityUnavailable();
    i.retryAllowed = retryAllowed();
    i.resetOffered = resetOffered(resetAvailable);
    i.waiverOffered = deviceIdentityUnavailable() && m_waiver == Waiver::offered;
    i.logoutRevocationPending = m_lastReset == LastReset::metPendingLogout;
    i.busy = m_action != Action::none || actionsBlocked();
    i.error = m_failure->error;
    return i;
}

void StartupIssueState::startWaiverCount()
{
    // Repeated calls for the same issue neither restart nor extend the count; only resetWaiver()
    // makes a new one possible.
    if (m_waiver != Waiver::notStarted)
        return;
    m_waiver = Waiver::counting;
    m_waiverTimer = m_hooks.clock->singleShot(m_hooks.waiverDelay, [this] {
        // Set before the hook runs, so a hook that calls issue() already sees the waiver offered.
        m_waiver = Waiver::offered;
        if (m_hooks.waiverOffered)
            m_hooks.waiverOffered();
    });
}

void StartupIssueState::resetWaiver()
{
    m_waiverTimer.cancel();
    m_waiver = Waiver::notStarted;
    m_deviceIdentityReady = 0;
}

void StartupIssueState::scheduleAutoRetry(Duration delay)
{
    // At most one automatic re-check is pending: a new delay replaces the old one.
    m_autoRetryTimer.cancel();
    m_autoRetryTimer = m_hooks.clock->singleShot(delay, [this] {
        if (m_hooks.autoRetryDue)
            m_hooks.autoRetryDue();
    });
}

void StartupIssueState::hold(std::optional<StartupIssue> issue, qint64 checkGeneration)
{
    m_held = std::move(issue);
    m_heldGeneration = checkGeneration;
}

std::optional<StartupIssue> StartupIssueState::heldFor(qint64 checkGeneration) const
{
    // An issue held for one re-check is not shown for another: held under 4, it is returned for 4
    // and not for 5.
    if (m_heldGeneration != checkGeneration)
        return std::nullopt;
    return m_held;
}

void StartupIssueState::beginQuietRecheck()
{
    // A Retry still waiting from an earlier run is carried into the new one instead of being lost.
    m_recheck
        = m_recheck == Recheck::retryRequested || m_recheck == Recheck::quietRetryRequested ? Recheck::quietRetryRequested : Recheck::quiet;
}

void StartupIssueState::requestRetry()
{
    // Outside a quiet re-check, or with a Retry already waiting, the call changes nothing.
    if (m_recheck == Recheck::quiet)
        m_recheck = Recheck::quietRetryRequested;
}

void StartupIssueState::restorePassed()
{
    // Drops only the waiting Retry; while the quiet run goes on, the actions stay blocked.
    if (m_recheck == Recheck::quietRetryRequested)
        m_recheck = Recheck::quiet;
    else if (m_recheck == Recheck::retryRequested)
        m_recheck = Recheck::none;
}

void StartupIssueState::recheckEnded()
{
    // Either branch unblocks the actions; a waiting Retry survives as retryRequested until
    // takeRetryRequest() or restorePassed() clears it.
    if (m_recheck == Recheck::quiet)
        m_recheck = Recheck::none;
    else if (m_recheck == Recheck::quietRetryRequested)
        m_recheck = Recheck::retryRequested;
}

bool StartupIssueState::takeRetryRequest()
{
    const bool requested = m_recheck == Recheck::quietRetryRequested || m_recheck == Recheck::retryRequested;
    // Reading also clears, so one request is reported once and the actions are unblocked.
    m_recheck = Recheck::none;
    return requested;
}
