#include "app/storage/secure/identity_slot_store.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/secure/json_fields.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/secure/storage_key_state.h"
#include "app/storage/secure/storage_quarantine.h"
#include "app/storage/secure_storage_state_error.h"

namespace {

using QuarantineRecords::QuarantinedRaw;

const QString kIdentitySlotStoreAuthOperations = QStringLiteral("security_client_identity_auth_operations");
const QString kIdentitySlotStoreMutationOperations = QStringLiteral("security_client_mutation_operations");

bool holdsRaws(const std::optional<Json>& record)
{
    return record && !record->contains("reset_at") && !QuarantineRecords::parseRaws(*record).isEmpty();
}

void markAllStale(SecureStoreCore& core)
{
    const QStringList& slotList = ProtectedNames::identitySlots();
    core.staleIdentitySlots = QSet<QString>(slotList.begin(), slotList.end());
}

} // namespace

IdentitySlotStore::IdentitySlotStore(SecureStoreCore& core, StorageKeyState& keyState, StorageQuarantine& quarantine)
    : m_core(core)
    , m_keyState(keyState)
    , m_quarantine(quarantine)
{
}

bool IdentitySlotStore::logoutRevocationPending() const
{
    return m_core.prefs() && m_core.prefs()->contains(QString::fromLatin1(kLogoutMarkerKey));
}

void IdentitySlotStore::journalIdentityAction(const QString& slot, const QString& action, const QString& reason) const
{
    m_core.journal(QStringLiteral("secure_storage.identity"),
        QStringLiteral("slot=") + slot + QStringLiteral(" action=") + action + QStringLiteral(" reason=") + reason
            + QStringLiteral(" mode=") + m_core.modeText() + QStringLiteral(" kr=") + m_core.keys().keyringStatus);
}

QCoro::Task<void> IdentitySlotStore::reloadIdentityStorage()
{
    if (co_await m_core.tryReloadPreferences()) {
        m_core.staleIdentitySlots.clear();
    } else {
        markAllStale(m_core);
        throw SecureStorageStateError(QStringLiteral("identity_storage_reload_failed"), QStringLiteral("identity storage reload failed"));
    }
}

QCoro::Task<std::optional<Json>> IdentitySlotStore::readRawLocked(QString slot)
{
    co_await m_keyState.awaitReadyFor(slot);
    std::optional<Json> raw;
    co_await m_core.writeLock().run([this, &slot, &raw]() -> QCoro::Task<void> {
        if (m_core.staleIdentitySlots.contains(slot))
            co_await reloadIdentityStorage();
        raw = m_core.raw(ProtectedNames::preferenceKey(slot));
    });
    co_return raw;
}

QCoro::Task<std::optional<Json>> IdentitySlotStore::readIdentitySlot(QString slot)
{
    if (!ProtectedNames::isIdentitySlot(slot))
        throw ArgumentError(QStringLiteral("slot"), QStringLiteral("invalid identity storage slot"));
    const QString prefKey = ProtectedNames::preferenceKey(slot);
    for (int pass = 0; pass < 3; ++pass) {
        const std::optional<Json> raw = co_await readRawLocked(slot);
        if (!raw) {
            const IdentitySlotAnswer restored = co_await restoreIdentitySlot(slot, false);
            if (!restored.changed)
                co_return restored.value;
            continue;
        }
        QString reason;
        std::optional<Json> repaired;
        QStringList tried;
        if (raw->is_string()) {
            const DecryptOutcome opened = co_await m_quarantine.decryptStored(toQString(raw->get<std::string>()), prefKey);
            if (!opened.value) {
                if (opened.isTransient())
                    throw SecureStorageStateError(
                        QStringLiteral("identity_storage_not_ready"), QStringLiteral("identity storage not ready"));
                reason = QStringLiteral("decrypt_failed");
                tried = opened.tried;
            } else if (const std::optional<Json> journal = JsonFields::objectOfText(*opened.value)) {
                const std::optional<IdentitySlotProblem> problem = IdentityJournalRules::parseIdentityJournal(slot, *journal);
                if (!problem) {
                    if (slot != kIdentitySlotStoreMutationOperations)
                        co_return journal;
                    const IdentitySlotAnswer merged = co_await recoverMutationJournal(journal, raw, false);
                    if (!merged.changed)
                        co_return merged.value;
                    if (pass < 2)
                        continue;
                    co_return journal;
                }
                reason = problem->reason;
                repaired = problem->repaired;
            } else {
                reason = QStringLiteral("malformed_json");
            }
        } else {
            reason = QStringLiteral("invalid_type");
        }
        const IdentitySlotAnswer quarantined = co_await quarantineIdentitySlot(slot, *raw, reason, repaired, false, tried);
        if (quarantined.changed)
            continue;
        if (quarantined.value)
            co_return quarantined.value;
        const IdentitySlotAnswer restored = co_await restoreIdentitySlot(slot, false);
        co_return restored.value;
    }
    co_return std::nullopt;
}

QCoro::Task<IdentitySlotAnswer> IdentitySlotStore::quarantineIdentitySlot(
    QString slot, Json raw, QString reason, std::optional<Json> repaired, bool reset, QStringList triedLabels, bool merge)
{
    const QString prefKey = ProtectedNames::preferenceKey(slot);
    const QString recordKey = QuarantineRecords::recordKey(slot);
    const bool pendingLogout = slot == kIdentitySlotStoreAuthOperations && logoutRevocationPending();
    const QStringList tried = m_quarantine.keyIdsOf(triedLabels);
    std::optional<QString> failedStep;
    bool changed = false;
    try {
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            if (!co_await m_core.tryReloadPreferences()) {
                failedStep = QStringLiteral("reload");
                co_return;
            }
            if (m_core.raw(prefKey) != raw) {
                changed = true;
                co_return;
            }
            const qint64 now = m_core.nowSeconds();
            Json record = QuarantineRecords::build(m_quarantine.record(recordKey), slot, raw, reason, tried, merge, m_quarantine.facts());
            if (pendingLogout)
                record["logout_revocation_pending"] = true;
            if (reset) {
                record["reset_at"] = now;
                if (!record.contains("superseded_at"))
                    record["superseded_at"] = now;
            }
            try {
                co_await m_core.requireRecoveryWrite(m_core.set(recordKey, PreferenceValue(compactJsonText(record))));
            } catch (...) {
                failedStep = QStringLiteral("backup");
                co_return;
            }
            try {
                if (repaired)
                    co_await m_core.requireRecoveryWrite(
                        m_core.set(prefKey, PreferenceValue(m_core.seal(compactJsonText(*repaired), prefKey))));
                else
                    co_await m_core.requireRecoveryWrite(m_core.remove(prefKey));
            } catch (...) {
                failedStep = repaired ? QStringLiteral("repair") : QStringLiteral("delete");
            }
        });
    } catch (...) {
        if (!failedStep)
            failedStep = QStringLiteral("reload");
    }
    if (changed)
        co_return IdentitySlotAnswer::changedSlot();
    if (failedStep) {
        if (m_core.note(QStringLiteral("quarantine_failed[") + slot + QStringLiteral("]=") + *failedStep))
            journalIdentityAction(slot, QStringLiteral("quarantine_failed_") + *failedStep, reason);
        m_core.report(QStringLiteral("identity_quarantined"),
            Json { { "slot", slot.toStdString() }, { "reason", reason.toStdString() }, { "failed", failedStep->toStdString() } });
        if (reset)
            throw SecureStorageStateError(QStringLiteral("local_identity_reset_incomplete"),
                QStringLiteral("local identity reset incomplete (") + slot + QStringLiteral(": ") + *failedStep + QLatin1Char(')'));
        co_return IdentitySlotAnswer {};
    }
    if (slot == kIdentitySlotStoreAuthOperations) {
        if (pendingLogout) {
            m_core.note(QStringLiteral("logout_revocation_lost[") + slot + QLatin1Char(']'));
            m_core.report(QStringLiteral("logout_revocation_lost"));
        }
        co_await syncLogoutRevocationFlag(repaired);
    }
    const QString action = repaired ? QStringLiteral("repair") : QStringLiteral("quarantine");
    if (m_core.note(action + QLatin1Char('[') + slot + QStringLiteral("]=") + reason))
        journalIdentityAction(slot, action, reason);
    m_core.diagnostics().nextQuarantineSeq();
    m_core.report(QStringLiteral("identity_quarantined"), Json { { "slot", slot.toStdString() }, { "reason", reason.toStdString() } });
    appLog(QStringLiteral("[SecureStorage] Identity slot ") + action + QStringLiteral("d: ") + slot + QStringLiteral(" (") + reason
        + QLatin1Char(')'));
    co_return IdentitySlotAnswer { repaired, false };
}

QCoro::Task<IdentitySlotAnswer> IdentitySlotStore::restoreIdentitySlot(QString slot, bool fullPass, bool allowDerive)
{
    if (slot == kIdentitySlotStoreMutationOperations)
        co_return co_await recoverMutationJournal(std::nullopt, std::nullopt, fullPass);
    const QString prefKey = ProtectedNames::preferenceKey(slot);
    const QString recordKey = QuarantineRecords::recordKey(slot);
    const std::optional<Json> found = m_quarantine.record(recordKey);
    if (!found || found->contains("superseded_at") || found->contains("reset_at"))
        co_return IdentitySlotAnswer {};
    std::optional<QuarantinedRaw> primary;
    for (const QuarantinedRaw& raw : QuarantineRecords::parseRaws(*found)) {
        if (raw.primary)
            primary = raw;
    }
    if (!primary)
        co_return IdentitySlotAnswer {};
    const std::optional<RestoredValue> opened
        = co_await m_quarantine.openQuarantinedRaw(recordKey, prefKey, *primary, fullPass, allowDerive);
    if (!opened)
        co_return IdentitySlotAnswer {};
    const std::optional<Json> journal = JsonFields::objectOfText(opened->plain);
    if (!journal || IdentityJournalRules::parseIdentityJournal(slot, *journal))
        co_return IdentitySlotAnswer {};

    enum class Outcome { failed, changed, restored };
    Outcome outcome = Outcome::failed;
    try {
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            if (!co_await m_core.tryReloadPreferences())
                co_return;
            if (m_core.raw(prefKey)) {
                outcome = Outcome::changed;
                co_return;
            }
            const std::optional<Json> now = m_quarantine.record(recordKey);
            if (!now || !now->contains("raw") || now->at("raw") != Json(primary->raw.toStdString()) || now->contains("superseded_at")
                || now->contains("reset_at"))
                co_return;
            co_await m_core.requireRecoveryWrite(m_core.set(prefKey, PreferenceValue(m_core.seal(opened->plain, prefKey))));
            outcome = Outcome::restored;
            co_await m_quarantine.markRestored(recordKey, *primary, opened->via);
        });
    } catch (...) {
        if (outcome != Outcome::restored)
            outcome = Outcome::failed;
    }
    if (outcome == Outcome::changed)
        co_return IdentitySlotAnswer::changedSlot();
    if (outcome == Outcome::failed)
        co_return IdentitySlotAnswer {};
    if (slot == kIdentitySlotStoreAuthOperations)
        co_await syncLogoutRevocationFlag(journal);
    if (m_core.note(QStringLiteral("restore[") + slot + QStringLiteral("]=") + opened->via))
        journalIdentityAction(slot, QStringLiteral("restore"), opened->via);
    m_core.report(QStringLiteral("identity_restored"), Json { { "slot", slot.toStdString() }, { "via", opened->via.toStdString() } });
    co_return IdentitySlotAnswer { journal, false };
}

QCoro::Task<IdentitySlotAnswer> IdentitySlotStore::recoverMutationJournal(std::optional<Json> current, std::optional<Json> raw, bool deep)
{
    const QString slot = kIdentitySlotStoreMutationOperations;
    const QString prefKey = ProtectedNames::preferenceKey(slot);
    const QString recordKey = QuarantineRecords::recordKey(slot);
    const std::optional<Json> found = m_quarantine.record(recordKey);
    if (!found || found->contains("reset_at"))
        co_return IdentitySlotAnswer { current, false };
    QList<QPair<QuarantinedRaw, RestoredValue>> opened;
    for (const QuarantinedRaw& quarantined : QuarantineRecords::parseRaws(*found)) {
        if (const auto value = co_await m_quarantine.openQuarantinedRaw(recordKey, prefKey, quarantined, deep))
            opened.append({ quarantined, *value });
    }
    if (opened.isEmpty())
        co_return IdentitySlotAnswer { current, false };

    std::optional<Json> merged = current;
    int mergedCount = 0;
    int droppedOld = 0;
    for (const auto& [quarantined, value] : opened) {
        std::optional<Json> older = JsonFields::objectOfText(value.plain);
        if (!older)
            continue;
        if (const auto problem = IdentityJournalRules::parseIdentityJournal(slot, *older)) {
            if (!problem->repaired)
                continue;
            older = problem->repaired;
        }
        const IdentityJournalMerge result = IdentityJournalRules::mergeIdentityOperationJournals(
            merged, older, IdentityJournalRules::kMutationMergeMaxAgeSeconds, m_core.nowSeconds());
        mergedCount += result.mergedCount;
        droppedOld += result.droppedOld;
        if (result.mergedCount > 0)
            merged = result.merged;
    }

    enum class Outcome { failed, changed, merged };
    Outcome outcome = Outcome::failed;
    try {
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            if (!co_await m_core.tryReloadPreferences())
                co_return;
            if (m_core.raw(prefKey) != raw) {
                outcome = Outcome::changed;
                co_return;
            }
            const std::optional<Json> now = m_quarantine.record(recordKey);
            if (!now || now->contains("reset_at"))
                co_return;
            const QList<QuarantinedRaw> held = QuarantineRecords::parseRaws(*now);
            for (const auto& entry : opened) {
                bool still = false;
                for (const QuarantinedRaw& candidate : held)
                    still = still || candidate.raw == entry.first.raw;
                if (!still)
                    co_return;
            }
            if (mergedCount > 0) {
                if (merged)
                    co_await m_core.requireRecoveryWrite(
                        m_core.set(prefKey, PreferenceValue(m_core.seal(compactJsonText(*merged), prefKey))));
                else
                    co_await m_core.requireRecoveryWrite(m_core.remove(prefKey));
            }
            outcome = Outcome::merged;
            const Json extra { { "merged", mergedCount }, { "dropped_old", droppedOld } };
            for (const auto& entry : opened)
                co_await m_quarantine.markRestored(recordKey, entry.first, entry.second.via, extra);
        });
    } catch (...) {
        if (outcome != Outcome::merged)
            outcome = Outcome::failed;
    }
    if (outcome == Outcome::changed)
        co_return IdentitySlotAnswer::changedSlot();
    if (outcome == Outcome::failed)
        co_return IdentitySlotAnswer { current, false };
    m_core.note(QStringLiteral("merge[") + slot + QStringLiteral("]=") + QString::number(mergedCount));
    m_core.report(QStringLiteral("mutation_journal_merged"), Json { { "merged", mergedCount }, { "dropped_old", droppedOld } });
    co_return IdentitySlotAnswer { mergedCount > 0 ? merged : current, false };
}

QCoro::Task<void> IdentitySlotStore::syncLogoutRevocationFlag(std::optional<Json> authOperations)
{
    const QString markerKey = QString::fromLatin1(kLogoutMarkerKey);
    if (!IdentityJournalRules::hasPendingLogout(authOperations)) {
        co_await m_core.removeMeta(markerKey);
        co_return;
    }
    bool failed = false;
    co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
        if (m_core.rawText(markerKey))
            co_return; // an existing marker keeps its time
        const bool existed = m_core.prefs()->contains(markerKey);
        try {
            const Json marker { { "since", m_core.nowSeconds() } };
            co_await m_core.requireRecoveryWrite(m_core.set(markerKey, PreferenceValue(compactJsonText(marker))));
            co_return;
        } catch (...) {
            failed = true;
        }
        if (!existed) {
            try {
                co_await m_core.remove(markerKey);
            } catch (...) {
            }
        }
        try {
            co_await reloadIdentityStorage();
        } catch (...) {
        }
    });
    if (failed)
        throw SecureStorageStateError(QStringLiteral("logout_marker_commit_failed"), QStringLiteral("logout pending marker commit failed"));
}

QCoro::Task<void> IdentitySlotStore::restoreIdentityState()
{
    if (!m_core.preferencesLoaded() || !m_core.keys().masterKey)
        co_return;
    for (const QString& slot : ProtectedNames::identitySlots()) {
        const QString prefKey = ProtectedNames::preferenceKey(slot);
        const QString recordKey = QuarantineRecords::recordKey(slot);
        if (!holdsRaws(m_quarantine.record(recordKey)))
            continue;
        try {
            const std::optional<Json> entry = m_core.raw(prefKey);
            if (slot == kIdentitySlotStoreMutationOperations) {
                if (entry && !entry->is_string())
                    continue;
                const std::optional<Json> value = co_await readIdentitySlot(slot);
                if (m_core.raw(prefKey) == entry && holdsRaws(m_quarantine.record(recordKey)))
                    co_await recoverMutationJournal(value, entry, true);
            } else if (!entry) {
                co_await restoreIdentitySlot(slot, true);
            }
        } catch (...) {
            // One slot's failure does not stop the pass.
        }
    }
    const QString prefix = QStringLiteral("storage_unreadable_v1_");
    for (const QString& key : m_core.prefs()->keys()) {
        if (!key.startsWith(prefix))
            continue;
        const QString name = key.mid(prefix.size());
        try {
            if (ProtectedNames::isOwnerMerged(name))
                co_await m_quarantine.openQuarantinedHistory(name);
            else if (!m_core.raw(ProtectedNames::preferenceKey(name)))
                co_await m_quarantine.restoreUnreadable(name, true);
        } catch (...) {
            // Next name.
        }
    }
}
