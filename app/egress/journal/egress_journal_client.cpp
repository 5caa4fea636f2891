#include "app/egress/journal/egress_journal_client.h"

#include "app/egress/journal/egress_journal_errors.h"
#include "app/egress/journal/egress_journal_worker.h"
#include "app/log/secure_logger.h"
#include "app/runtime/timeout.h"
#include "app/runtime/worker.h"

#include <qcoro/qcorotask.h>

#include <thread>

namespace {

Future<std::optional<Json>> launchWorker(const Json& request, qint64 wallMicros)
{
    EgressJournalWorkerContext context { wallMicros, [](Duration pause) { std::this_thread::sleep_for(pause); } };
    return runInWorker([request, context] { return egressJournalWorkerMain(request, context); });
}

[[noreturn]] void raiseFailure(const Json& reply)
{
    const auto message = reply.contains("message") && reply["message"].is_string() ? toQString(reply["message"].get<std::string>())
                                                                                   : QStringLiteral("journal worker failed");
    const std::string type = reply.contains("type") && reply["type"].is_string() ? reply["type"].get<std::string>() : std::string();
    if (type == "format")
        throw EgressJournalFormatError(message);
    if (type == "filesystem") {
        std::optional<QString> path;
        if (reply.contains("path") && reply["path"].is_string())
            path = toQString(reply["path"].get<std::string>());
        throw EgressJournalFileSystemError(message, path);
    }
    throw EgressJournalStateError(message);
}

QCoro::Task<Json> awaitReply(Future<std::optional<Json>> reply, Duration limit)
{
    std::optional<Json> message;
    try {
        message = co_await reply;
    } catch (const TimeoutError&) {
        // The worker is abandoned where it hangs; the queue behind this operation goes on.
        appLog(
            QStringLiteral("[TransactionalEgressRecovery] journal worker did not reply within %1 ms; operation failed").arg(limit.count()));
        throw EgressJournalStateError(QStringLiteral("journal worker did not reply in time"));
    } catch (...) {
        throw EgressJournalStateError(QStringLiteral("journal worker terminated unexpectedly"));
    }
    if (!message)
        throw EgressJournalStateError(QStringLiteral("journal worker exited before replying"));
    if (!message->is_object() || !message->contains("ok") || !(*message)["ok"].is_boolean())
        throw EgressJournalStateError(QStringLiteral("invalid journal worker response"));
    if (message->contains("quarantined") && (*message)["quarantined"].is_array()) {
        for (const Json& name : (*message)["quarantined"]) {
            if (name.is_string())
                appLog(QStringLiteral("[TransactionalEgressRecovery] journal file of impossible size set aside as ")
                    + toQString(name.get<std::string>()));
        }
    }
    if (!(*message)["ok"].get<bool>())
        raiseFailure(*message);
    co_return message->contains("result") ? (*message)["result"] : Json(nullptr);
}

} // namespace

EgressJournalClient::EgressJournalClient(WorkerLauncher launcher, Clock* clock, Duration replyLimit)
    : m_launcher(std::move(launcher))
    , m_clock(clock)
    , m_replyLimit(replyLimit)
{
}

EgressJournalClient& EgressJournalClient::instance()
{
    static EgressJournalClient client;
    return client;
}

Future<Json> EgressJournalClient::request(const Json& request) const
{
    Clock& clock = m_clock ? *m_clock : Clock::instance();
    Future<std::optional<Json>> reply = m_launcher ? m_launcher(request) : launchWorker(request, clock.wallNowMicros());
    QCoro::Task<Json> task = awaitReply(withTimeout(reply, m_replyLimit, clock), m_replyLimit);
    return toFuture(std::move(task));
}
