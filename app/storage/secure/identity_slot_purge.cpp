#include "app/storage/secure/identity_slot_purge.h"

#include "app/runtime/json.h"
#include "app/storage/secure/identity_slot_store.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/quarantine_records.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/storage_quarantine.h"
#include "app/storage/secure_storage_state_error.h"

#include <optional>

namespace {

const QString kIdentitySlotPurgeKeyBundle = QStringLiteral("security_client_identity_key_bundle");
const QString kResetAtKey = QStringLiteral("storage_meta_v1_identity_reset_at");

// The journals first, the key bundle last.
const QStringList& purgeOrder()
{
    static const QStringList order = { QStringLiteral("security_client_identity_pending_operation"),
        QStringLiteral("security_client_identity_auth_operations"), QStringLiteral("security_desktop_qr_login_operation"),
        QStringLiteral("security_client_mutation_operations"), kIdentitySlotPurgeKeyBundle };
    return order;
}

SecureStorageStateError incomplete(const QString& slot, const QString& step)
{
    return SecureStorageStateError(QStringLiteral("local_identity_reset_incomplete"),
        QStringLiteral("local identity reset incomplete (") + slot + QStringLiteral(": ") + step + QLatin1Char(')'));
}

} // namespace

IdentitySlotPurge::IdentitySlotPurge(SecureStoreCore& core, IdentitySlotStore& slotStore, StorageQuarantine& quarantine)
    : m_core(core)
    , m_slots(slotStore)
    , m_quarantine(quarantine)
{
}

QCoro::Task<QStringList> IdentitySlotPurge::purge()
{
    for (const QString& slot : purgeOrder()) {
        int changed = 0;
        while (true) {
            const Attempt attempt = co_await purgeOnce(slot);
            if (attempt == Attempt::done)
                break;
            if (++changed >= kAttemptsPerSlot)
                throw incomplete(slot, QStringLiteral("changed"));
        }
    }
    QStringList leftovers;
    std::optional<QString> failedStep;
    co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
        if (!co_await reloaded()) {
            failedStep = QStringLiteral("reload");
            co_return;
        }
        for (const QString& slot : purgeOrder()) {
            if (m_core.raw(ProtectedNames::preferenceKey(slot)))
                leftovers << slot;
        }
        try {
            co_await m_core.requireRecoveryWrite(m_core.set(kResetAtKey, PreferenceValue(m_core.nowSeconds())));
        } catch (...) {
            failedStep = QStringLiteral("flush");
        }
    });
    if (failedStep)
        throw incomplete(kIdentitySlotPurgeKeyBundle, *failedStep);
    if (leftovers.contains(kIdentitySlotPurgeKeyBundle))
        throw incomplete(kIdentitySlotPurgeKeyBundle, QStringLiteral("present"));
    if (!leftovers.isEmpty())
        m_core.note(QStringLiteral("reset_partial=") + leftovers.join(QLatin1Char('+')));
    co_return leftovers;
}

QCoro::Task<IdentitySlotPurge::Attempt> IdentitySlotPurge::purgeOnce(QString slot)
{
    const std::optional<Json> raw = co_await m_slots.readRawLocked(slot);
    if (!raw)
        co_return co_await closeRecordOfAbsentSlot(slot);
    // With reset set a failed step throws the "local identity reset incomplete" error itself.
    const IdentitySlotAnswer answer = co_await m_slots.quarantineIdentitySlot(slot, *raw, QStringLiteral("user_reset"), std::nullopt, true);
    co_return answer.changed ? Attempt::changed : Attempt::done;
}

QCoro::Task<IdentitySlotPurge::Attempt> IdentitySlotPurge::closeRecordOfAbsentSlot(QString slot)
{
    const QString prefKey = ProtectedNames::preferenceKey(slot);
    const QString recordKey = QuarantineRecords::recordKey(slot);
    std::optional<QString> failedStep;
    bool reappeared = false;
    co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
        if (!co_await reloaded()) {
            failedStep = QStringLiteral("reload");
            co_return;
        }
        if (m_core.raw(prefKey)) {
            reappeared = true;
            co_return;
        }
        std::optional<Json> record = m_quarantine.record(recordKey);
        if (!record || record->contains("reset_at"))
            co_return;
        // A slot already gone: its record must not bring the old value back at the next start.
        const qint64 now = m_core.nowSeconds();
        (*record)["reset_at"] = now;
        if (!record->contains("superseded_at"))
            (*record)["superseded_at"] = now;
        try {
            co_await m_core.requireRecoveryWrite(m_core.set(recordKey, PreferenceValue(compactJsonText(*record))));
        } catch (...) {
            failedStep = QStringLiteral("mark");
        }
    });
    if (failedStep)
        throw incomplete(slot, *failedStep);
    co_return reappeared ? Attempt::changed : Attempt::done;
}

QCoro::Task<bool> IdentitySlotPurge::reloaded()
{
    try {
        co_await m_slots.reloadIdentityStorage();
    } catch (...) {
        co_return false;
    }
    co_return true;
}
