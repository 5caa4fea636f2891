#include "app/egress/journal/egress_intent_ledger.h"

#include "app/egress/journal/egress_journal_client.h"
#include "app/egress/journal/egress_journal_errors.h"
#include "app/runtime/spawn.h"

#include <QFileInfo>
#include <QHash>

#include <qcoro/qcorotask.h>

namespace {

// The last mutation queued for each intent file (absolute path, lower case), across ledger objects.
QHash<QString, Future<void>>& mutationTable()
{
    static QHash<QString, Future<void>> table;
    return table;
}

Json baseRequest(const char* operation, const QString& path)
{
    Json request = Json::object();
    request["operation"] = operation;
    request["path"] = toJson(path);
    return request;
}

QCoro::Task<QList<EgressIntent>> readAfter(Future<void> chain, EgressJournalClient* client, Json request)
{
    co_await chain;
    Future<Json> reply = client->request(request);
    const Json result = co_await reply;
    if (!result.is_array())
        throw EgressJournalFormatError(QStringLiteral("invalid journal read result"));
    QList<EgressIntent> intents;
    for (const Json& entry : result)
        intents.append(EgressIntent::fromJson(entry));
    co_return intents;
}

QCoro::Task<void> mutateAfter(Future<void> ownChain, Future<void> fileChain, EgressJournalClient* client, Json request)
{
    co_await ownChain;
    co_await fileChain;
    Future<Json> reply = client->request(request);
    co_await reply;
}

QCoro::Task<std::optional<EgressIntent>> findIn(Future<QList<EgressIntent>> all, QString operationId)
{
    const QList<EgressIntent> intents = co_await all;
    std::optional<EgressIntent> found;
    for (const EgressIntent& intent : intents) {
        if (intent.operationId != operationId)
            continue;
        if (found)
            throw EgressJournalFormatError(QStringLiteral("duplicate egress intent operation_id"));
        found = intent;
    }
    co_return found;
}

} // namespace

struct EgressIntentLedger::State {
    QString path;
    EgressJournalClient* client;
    Future<void> chain = Future<void>::ready();

    Future<void> mutate(Json request)
    {
        const QString key = QFileInfo(path).absoluteFilePath().toLower();
        auto& table = mutationTable();
        const Future<void> fileChain = table.contains(key) ? table.value(key) : Future<void>::ready();
        Future<void> outcome = toFuture(mutateAfter(chain, fileChain, client, std::move(request)));
        Completer<void> settledCompleter;
        const Future<void> settled = settledCompleter.future();
        chain = settled;
        table.insert(key, settled);
        outcome.onReady([settledCompleter, settled, key]() mutable {
            settledCompleter.complete();
            auto& entries = mutationTable();
            if (entries.contains(key) && entries.value(key).sameAs(settled))
                entries.remove(key);
        });
        return outcome;
    }
};

EgressIntentLedger::EgressIntentLedger(QString intentFilePath, EgressJournalClient* client)
    : m_state(std::make_shared<State>())
{
    m_state->path = std::move(intentFilePath);
    m_state->client = client ? client : &EgressJournalClient::instance();
}

const QString& EgressIntentLedger::path() const
{
    return m_state->path;
}

Future<QList<EgressIntent>> EgressIntentLedger::readAll() const
{
    return toFuture(readAfter(m_state->chain, m_state->client, baseRequest("read", m_state->path)));
}

Future<void> EgressIntentLedger::writeNew(const EgressIntent& intent) const
{
    Json request = baseRequest("write_new", m_state->path);
    request["intent"] = intent.toJson();
    return m_state->mutate(std::move(request));
}

Future<void> EgressIntentLedger::replace(const EgressIntent& intent, const QString& expectedOperationId) const
{
    Json request = baseRequest("replace", m_state->path);
    request["intent"] = intent.toJson();
    request["expected_operation_id"] = toJson(expectedOperationId);
    return m_state->mutate(std::move(request));
}

Future<void> EgressIntentLedger::remove(const EgressIntent& intent) const
{
    Json request = baseRequest("remove", m_state->path);
    request["intent"] = intent.toJson();
    return m_state->mutate(std::move(request));
}

Future<std::optional<EgressIntent>> EgressIntentLedger::findByOperationId(const QString& operationId) const
{
    return toFuture(findIn(readAll(), operationId));
}
