/*
 * Turns a request for an effect mutation into a journaled record and retires that record later.
 * Preparing checks the route row and the parameter size, derives a fingerprint, then either hands
 * back the record already held under it or builds, validates and stores a new one. Clearing reads
 * the journal again first, because its contents may have changed since the record was handed out.
 * Both work through the one journal member and keep no other state between calls.
 */
#include "app/api/client_mutation_recorder.h"

#include "app/api/api_errors.h"
#include "app/runtime/clock.h"

ClientMutationRecorder::ClientMutationRecorder(SecureStorageAccess& storage, QString tenant, QString device)
    : m_journal(storage, std::move(tenant), std::move(device))
{
}

QCoro::Task<PendingClientMutation> ClientMutationRecorder::prepare(
    QString owner, QString tenant, QByteArray key, QString keyId, QString token, ClientMutationRouteSpec row, QString device, Json params)
{
    if (row.effect != ClientMutationEffect::effect)
        throw ApiStateError(QStringLiteral("non-durable action does not take a receipt"));
    // The same sorted object is measured, fingerprinted and stored, so the budget and the
    // fingerprint describe exactly what the record holds.
    const Json sorted = sortedJsonObject(params);
    // The budget counts UTF-8 bytes, not characters; a text of exactly bodyBudget bytes still
    // passes.
    if (canonicalJsonText(sorted).toUtf8().size() > row.bodyBudget)
        throw ApiStateError(QStringLiteral("client mutation request exceeds its route body budget"));
    const bool sessionBound = row.route == ClientMutationRoute::session;
    const QString fingerprint = requestFingerprint(owner, row.action, tenant, device, sorted, sessionBound);
    const QMap<QString, PendingClientMutation> pending = co_await m_journal.readAll();
    const auto held = pending.constFind(fingerprint);
    // The map key alone does not settle a match: the record's own fields must agree too. A
    // mismatch throws instead of falling through, which would create a second operation for the
    // same fingerprint.
    if (held != pending.cend()) {
        held->validate();
        if (held->requestFingerprint == fingerprint && held->airportId == tenant && held->deviceId == device && held->accountOwner == owner
            && held->action == row.action)
            co_return *held;
        throw ApiStateError(QStringLiteral("pending client mutation scope mismatch"));
    }
    // Checked after the lookup, so repeating a held request still works with 64 records pending;
    // only a new one is refused.
    if (pending.size() >= maxUnresolved)
        throw ApiStateError(QStringLiteral("too many unresolved client mutations"));
    // Whole seconds: 1999 ms becomes 1, while 999 ms becomes 0 and is refused below.
    const qint64 createdAt = Clock::instance().wallNowMs() / 1000;
    if (createdAt < 1)
        throw ApiStateError(QStringLiteral("invalid operation creation time"));
    PendingClientMutation record;
    record.airportId = tenant;
    record.deviceId = device;
    record.accountOwner = owner;
    record.action = row.action;
    record.requestFingerprint = fingerprint;
    record.operationId = PendingClientMutation::newOperationId();
    record.operationCreatedAt = createdAt;
    record.params = sorted;
    record.sessionBound = sessionBound;
    record.authorityKeyId = keyId;
    record.authorityKey = key;
    record.authoritySessionToken = token;
    record.validate();
    // The journal may answer with a record already held under this fingerprint, whose operation id
    // differs from the one made above. From here on only the returned record counts.
    const PendingClientMutation stored = co_await m_journal.store(record);
    stored.validate();
    if (stored.requestFingerprint != fingerprint)
        throw ApiStateError(QStringLiteral("persisted client mutation request conflict"));
    co_return stored;
}

QCoro::Task<void> ClientMutationRecorder::clearIfCompleted(PendingClientMutation record)
{
    const QMap<QString, PendingClientMutation> pending = co_await m_journal.readAll();
    const auto held = pending.constFind(record.requestFingerprint);
    // A record under the same fingerprint may belong to a different operation; that one has to
    // stay.
    if (held != pending.cend() && held->sameOperation(record))
        co_await m_journal.remove(record);
}
