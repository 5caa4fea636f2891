#include "app/auth/startup_sign_in_reset.h"

#include "app/api/api_errors.h"
#include "app/auth/pending_logout_revocation_exception.h"
#include "app/runtime/timeout.h"

StartupSignInReset::StartupSignInReset(Dependencies deps)
    : m_deps(std::move(deps))
{
}

Future<StartupSignInResetResult> StartupSignInReset::reset(bool acceptLostLogout)
{
    if (m_running && !m_running->isReady())
        return *m_running;
    m_running = toFuture(run(acceptLostLogout));
    return *m_running;
}

std::optional<Future<StartupSignInResetResult>> StartupSignInReset::running() const
{
    if (m_running && !m_running->isReady())
        return m_running;
    return std::nullopt;
}

Future<bool> StartupSignInReset::flushLogoutRevocation()
{
    return toFuture(flush());
}

QCoro::Task<bool> StartupSignInReset::flush()
{
    if (!flushRunning()) {
        // Its failure only means the marker stays; the answer below says so.
        m_flush = m_deps.deliverLogout();
    }
    const Future<void> bounded = withTimeout(*m_flush, logoutFlushWait, *m_deps.clock);
    try {
        co_await bounded;
    } catch (...) {
        // Not delivered in time: the marker answers.
    }
    co_return !m_deps.logoutRevocationPending();
}

QCoro::Task<StartupSignInResetResult> StartupSignInReset::run(bool acceptLostLogout)
{
    if (const std::optional<Future<void>> init = m_deps.runningSecurityInit()) {
        const Future<void> bounded = withTimeout(*init, securityInitWait, *m_deps.clock);
        try {
            co_await bounded;
        } catch (...) {
            // Its own failure does not stop the reset; only one still running does.
            if (!init->isReady())
                throw ApiStateError(QStringLiteral("security initialization still running"));
        }
    }
    const Future<void> ready = m_deps.storageReady();
    co_await ready;

    if (m_deps.logoutRevocationPending()) {
        const Future<bool> flushed = flushLogoutRevocation();
        const bool delivered = co_await flushed;
        if (!delivered) {
            if (!acceptLostLogout)
                throw PendingLogoutRevocationException();
            // A sign-out still on its way must not land on a session of the next account.
            if (flushRunning())
                m_deps.invalidateSession();
        }
    }

    m_deps.forgetSecurityInit();
    m_deps.forgetDeviceSession();
    const Future<QStringList> purged = m_deps.purgeIdentitySlots();
    const QStringList leftovers = co_await purged;
    m_deps.wipeSessionKeys();
    m_deps.wipeEncryptedHttp();
    try {
        const Future<void> device = m_deps.resetDeviceForLogout();
        co_await device;
    } catch (...) {
        // The device's own reset is best effort here; the identity is gone either way.
    }
    const bool partial = !leftovers.isEmpty();
    Json fields = Json::object();
    if (partial) {
        Json names = Json::array();
        for (const QString& slot : leftovers)
            names.push_back(slot.toStdString());
        fields = Json { { "partial", true }, { "leftover", names } };
    }
    m_deps.reportDiagnostic(QStringLiteral("reset_local_identity"), fields);
    m_deps.mark(QStringLiteral("security.local_identity.reset"), partial ? QStringLiteral("partial") : QStringLiteral("complete"));
    co_return partial ? StartupSignInResetResult::partial : StartupSignInResetResult::complete;
}
