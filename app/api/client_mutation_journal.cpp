#include "app/api/client_mutation_journal.h"

#include "app/api/api_errors.h"
#include "app/api/scoped_identity_storage.h"
#include "app/api/secure_storage_access.h"
#include "app/storage/write_chain.h"

#include <memory>

namespace {

const QString kSlot = QString::fromLatin1(ScopedIdentityStorage::mutationOperationsSlot);

WriteChain& journalChain()
{
    static WriteChain chain;
    return chain;
}

} // namespace

ClientMutationJournal::ClientMutationJournal(SecureStorageAccess& storage, QString tenant, QString device)
    : m_storage(storage)
    , m_tenant(std::move(tenant))
    , m_device(std::move(device))
{
}

ClientMutationJournal::Read ClientMutationJournal::decodeRecord(const std::optional<Json>& record) const
{
    Read out;
    if (!record)
        return out;
    const auto ops = record->find("operations");
    if (ops == record->end() || !ops->is_object())
        return out;
    for (auto it = ops->begin(); it != ops->end(); ++it) {
        const QString key = toQString(it.key());
        if (!it.value().is_object()) {
            out.undecodable.insert(key);
            continue;
        }
        try {
            PendingClientMutation decoded = PendingClientMutation::fromJson(it.value());
            if (decoded.requestFingerprint != key || decoded.airportId != m_tenant || decoded.deviceId != m_device) {
                out.undecodable.insert(key);
                continue;
            }
            out.records.insert(key, std::move(decoded));
        } catch (...) {
            out.undecodable.insert(key);
        }
    }
    return out;
}

QCoro::Task<ClientMutationJournal::Read> ClientMutationJournal::read()
{
    const std::optional<Json> record = co_await ScopedIdentityStorage::readEntry(kSlot, m_tenant, m_device, m_storage);
    Read out = decodeRecord(record);
    if (!out.undecodable.isEmpty())
        m_storage.note(QStringLiteral("skip[security_client_mutation_operations]=undecodable_operation"));
    co_return out;
}

QCoro::Task<QMap<QString, PendingClientMutation>> ClientMutationJournal::readAll()
{
    co_return (co_await read()).records;
}

QCoro::Task<PendingClientMutation> ClientMutationJournal::store(PendingClientMutation record)
{
    Completer<PendingClientMutation> done;
    journalChain().run<void>([this, record, done]() mutable -> QCoro::Task<void> {
        try {
            const Read before = co_await read();
            if (before.records.contains(record.requestFingerprint)) {
                done.complete(before.records.value(record.requestFingerprint));
                co_return;
            }
            auto heldByOtherVersion = std::make_shared<bool>(false);
            const QString tenant = m_tenant;
            const QString device = m_device;
            const Json recordJson = record.toJson();
            const std::string fingerprint = record.requestFingerprint.toStdString();
            ClientMutationJournal* journal = this;
            ScopedIdentityStorage::Update add = [journal, heldByOtherVersion, recordJson, fingerprint, tenant, device](
                                                    const std::optional<Json>& current) -> std::optional<Json> {
                Json ops = current && current->value("operations", Json()).is_object() ? (*current)["operations"] : Json::object();
                if (journal->decodeRecord(current).undecodable.contains(toQString(fingerprint)))
                    *heldByOtherVersion = true;
                if (!ops.contains(fingerprint))
                    ops[fingerprint] = recordJson;
                Json next = current ? *current : Json::object();
                next["airport"] = tenant.toStdString();
                next["device"] = device.toStdString();
                next["operations"] = ops;
                return next;
            };
            co_await ScopedIdentityStorage::write(kSlot, tenant, device, std::move(add), m_storage);
            if (*heldByOtherVersion)
                throw ApiStateError(QStringLiteral("client mutation operation held by a record of another version"));
            const Read after = co_await read();
            if (!after.records.contains(record.requestFingerprint))
                throw ApiStateError(QStringLiteral("client mutation operation persistence not durable"));
            done.complete(after.records.value(record.requestFingerprint));
        } catch (...) {
            done.fail(std::current_exception());
        }
    });
    co_return co_await done.future();
}

QCoro::Task<void> ClientMutationJournal::remove(PendingClientMutation record)
{
    Completer<void> done;
    journalChain().run<void>([this, record, done]() mutable -> QCoro::Task<void> {
        try {
            const Read before = co_await read();
            const auto held = before.records.constFind(record.requestFingerprint);
            if (held != before.records.cend() && held->sameOperation(record)) {
                ClientMutationJournal* journal = this;
                const std::string fingerprint = record.requestFingerprint.toStdString();
                ScopedIdentityStorage::Update drop
                    = [journal, record, fingerprint](const std::optional<Json>& current) -> std::optional<Json> {
                    if (!current)
                        return std::nullopt;
                    const Read now = journal->decodeRecord(current);
                    const auto still = now.records.constFind(record.requestFingerprint);
                    if (still == now.records.cend() || !still->sameOperation(record))
                        return current;
                    Json ops = (*current)["operations"];
                    ops.erase(fingerprint);
                    if (ops.empty())
                        return std::nullopt;
                    Json next = *current;
                    next["operations"] = ops;
                    return next;
                };
                co_await ScopedIdentityStorage::write(kSlot, m_tenant, m_device, std::move(drop), m_storage);
            }
            done.complete();
        } catch (...) {
            done.fail(std::current_exception());
        }
    });
    co_await done.future();
}
