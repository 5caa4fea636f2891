#include "app/connection/disconnect_sequence.h"

#include "app/core/core_document_readers.h"
#include "app/core/kiln_core_service.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"

namespace {

QString statusValue(const std::optional<Json>& status, const char* key)
{
    if (!status || !status->is_object())
        return QStringLiteral("null");
    const auto it = status->find(key);
    if (it == status->end() || it->is_null())
        return QStringLiteral("null");
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

} // namespace

DisconnectSequence::DisconnectSequence(KilnCoreService& core, Clock& clock)
    : m_core(core)
    , m_clock(clock)
{
}

Future<bool> DisconnectSequence::disconnect(const QString& requester)
{
    return toFuture(disconnectTask(m_core, m_clock, requester));
}

QCoro::Task<bool> DisconnectSequence::disconnectTask(KilnCoreService& core, Clock& clock, QString requester)
{
    appLog(QStringLiteral("[KilnCore] disconnect() requested by ") + requester);
    core.cancelSessionTimers();
    core.stopMirelStatusPoll();
    try {
        Future<CleanupOutcome> pass = withTimeout(core.runDisconnectCleanup(), Duration(5000), clock);
        const CleanupOutcome outcome = co_await pass;
        co_return outcome.networkingStopped&& outcome.coreStopped;
    } catch (const TimeoutError&) {
        const std::optional<Json> status = core.runtimeStatus();
        appLog(QStringLiteral("[KilnCore] Disconnect cleanup is still running after 5s; retaining the operation and keeping UI in "
                              "disconnecting state (shutdownPhase=%1, code=%2)")
                   .arg(statusValue(status, "shutdown_phase"), statusValue(status, "shutdown_phase_code")));
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] Disconnect error: ") + describeException(std::current_exception()));
    }
    co_return false;
}

Future<bool> DisconnectSequence::disconnectByUser()
{
    return toFuture(disconnectByUserTask(m_core, m_clock));
}

QCoro::Task<bool> DisconnectSequence::disconnectByUserTask(KilnCoreService& core, Clock& clock)
{
    core.beginUserDisconnect();
    co_await core.acquireConnectionLock();
    bool stopped = false;
    try {
        Future<bool> down = toFuture(disconnectTask(core, clock, QStringLiteral("user")));
        stopped = co_await down;
    } catch (...) {
        core.releaseConnectionLock();
        throw;
    }
    core.releaseConnectionLock();
    co_return stopped;
}
