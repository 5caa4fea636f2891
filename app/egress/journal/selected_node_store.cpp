#include "app/egress/journal/selected_node_store.h"

#include "app/egress/journal/egress_journal_client.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

namespace {

Json requestFor(const char* operation, const QString& path)
{
    Json request = Json::object();
    request["operation"] = operation;
    request["path"] = toJson(path);
    return request;
}

QCoro::Task<std::optional<SelectedNodeRecord>> recordOf(Future<Json> reply)
{
    const Json result = co_await reply;
    if (result.is_null())
        co_return std::nullopt;
    co_return SelectedNodeRecord::fromJson(result);
}

QCoro::Task<void> done(Future<Json> reply)
{
    co_await reply;
}

} // namespace

SelectedNodeStore::SelectedNodeStore(QString selectedNodeFilePath, EgressJournalClient* client)
    : m_path(std::move(selectedNodeFilePath))
    , m_client(client ? client : &EgressJournalClient::instance())
{
}

Future<std::optional<SelectedNodeRecord>> SelectedNodeStore::read() const
{
    return toFuture(recordOf(m_client->request(requestFor("selected_read", m_path))));
}

Future<void> SelectedNodeStore::write(const SelectedNodeRecord& record) const
{
    Json request = requestFor("selected_write", m_path);
    try {
        request["record"] = SelectedNodeRecord::fromJson(record.toJson()).toJson();
    } catch (...) {
        return Future<void>::failed(std::current_exception());
    }
    return toFuture(done(m_client->request(request)));
}

Future<void> SelectedNodeStore::remove(const SelectedNodeRecord& record) const
{
    Json request = requestFor("selected_remove", m_path);
    request["record"] = record.toJson();
    return toFuture(done(m_client->request(request)));
}
