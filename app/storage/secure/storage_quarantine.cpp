#include "app/storage/secure/storage_quarantine.h"

#include "app/log/secure_logger.h"
#include "app/platform/crypto.h"
#include "app/runtime/spawn.h"
#include "app/storage/secure/json_fields.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure_envelope.h"
#include "app/storage/secure_storage_state_error.h"

#include <algorithm>

namespace {

using QuarantineRecords::QuarantinedRaw;

const QString kJournalKeyName = QStringLiteral("security_error_journal_key");

QString nameOf(const QString& prefKey)
{
    return prefKey.startsWith(QLatin1String("secure_")) ? prefKey.mid(7) : prefKey;
}

QString sha16(const QString& raw)
{
    return QuarantineRecords::sha256Hex(raw).left(16);
}

bool isEnvelope(const QString& text)
{
    return text.startsWith(QLatin1String(SecureEnvelope::kPrefixV3)) || text.startsWith(QLatin1String(SecureEnvelope::kPrefixV2))
        || text.startsWith(QLatin1String(SecureEnvelope::kPrefixV1));
}

QString describeType(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.code();
    } catch (const std::exception&) {
        return QStringLiteral("std::exception");
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

SecureStorageStateError backupFailed()
{
    return SecureStorageStateError(QStringLiteral("secure_storage_backup_failed"), QStringLiteral("secure storage backup failed"));
}

} // namespace

StorageQuarantine::StorageQuarantine(SecureStoreCore& core)
    : m_core(core)
{
}

std::optional<Json> StorageQuarantine::record(const QString& recordKey) const
{
    return QuarantineRecords::decode(m_core.raw(recordKey));
}

QuarantineRecords::StoreFacts StorageQuarantine::facts()
{
    return { m_core.nowSeconds(), m_core.modeText(), m_core.hostClass() };
}

QStringList StorageQuarantine::keyIdsOf(const QStringList& labels) const
{
    QStringList ids;
    for (const QString& label : labels) {
        if (const auto id = m_core.keyIdFor(label))
            ids << *id;
    }
    return ids;
}

void StorageQuarantine::journalDecrypt(const QString& prefKey, const QString& stage, const QString& extra) const
{
    // Opening the journal's own key must never write to the journal.
    if (nameOf(prefKey) == kJournalKeyName)
        return;
    m_core.journal(QStringLiteral("secure_storage.decrypt"), QStringLiteral("key=") + prefKey + QStringLiteral(" stage=") + stage + extra);
}

// --- opening -------------------------------------------------------------------------------

QCoro::Task<DecryptOutcome> StorageQuarantine::decryptStored(QString raw, QString prefKey)
{
    DecryptOutcome outcome;
    std::exception_ptr failure;
    try {
        const auto& keys = m_core.keys();
        if (raw.startsWith(QLatin1String(SecureEnvelope::kPrefixV3))) {
            if (!keys.masterKey) {
                outcome.reason = QStringLiteral("not_ready");
                co_return outcome;
            }
            const Future<std::optional<QString>> opening = m_core.openV3AnySize(*keys.masterKey, raw, prefKey);
            if (auto plain = co_await opening) {
                outcome.value = plain;
                outcome.reason = QStringLiteral("primary");
                co_return outcome;
            }
            outcome = co_await rescueEnvelope(raw, prefKey);
            if (!outcome.value && outcome.reason != QLatin1String("memo"))
                journalDecrypt(prefKey, QStringLiteral("v3-fallback-exhausted"));
            const QString name = nameOf(prefKey);
            if (name != kJournalKeyName) {
                m_core.note(QStringLiteral("decrypt[") + name + QStringLiteral("]=") + outcome.reason);
                if (outcome.value)
                    m_core.report(QStringLiteral("legacy_rescue"),
                        Json { { "label", outcome.reason.toStdString() }, { "slot", name.toStdString() } });
            }
        } else if (raw.startsWith(QLatin1String(SecureEnvelope::kPrefixV2))) {
            const std::optional<QByteArray> v2Key = co_await m_core.derivation().legacyV2MasterKey();
            if (!v2Key) {
                journalDecrypt(prefKey, QStringLiteral("v2-key-derivation-failed"));
                outcome.reason = QStringLiteral("v2_key_unavailable");
            } else if (auto plain = m_core.openV2With(*v2Key, raw, prefKey)) {
                scheduleReseal(prefKey, *plain, raw);
                outcome.value = plain;
                outcome.reason = QStringLiteral("v2");
            } else {
                journalDecrypt(prefKey, QStringLiteral("v2-auth-failed"));
                outcome.reason = QStringLiteral("none");
            }
        } else if (raw.startsWith(QLatin1String(SecureEnvelope::kPrefixV1))) {
            // Not re-sealed here: the one-time migration re-seals such values.
            if (auto plain = m_core.openLegacyV1(raw)) {
                outcome.value = plain;
                outcome.reason = QStringLiteral("v1");
            } else {
                journalDecrypt(prefKey, QStringLiteral("v1-failed"));
                outcome.reason = QStringLiteral("none");
            }
        } else {
            appLog(QStringLiteral("[SecureStorage] Unrecognized format for sensitive key, rejecting"));
            journalDecrypt(prefKey, QStringLiteral("unrecognized-format"));
            outcome.reason = QStringLiteral("unrecognized");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QString text = QStringLiteral("type=") + describeType(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const PreferencesFormatError& e) {
            if (!e.message().isEmpty())
                text += QStringLiteral(", message=") + e.message();
        } catch (...) {
        }
        appLog(QStringLiteral("[SecureStorage] Decryption error: ") + text);
        journalDecrypt(prefKey, QStringLiteral("exception"), QLatin1Char(' ') + text);
        outcome = DecryptOutcome { std::nullopt, QStringLiteral("exception"), {} };
    }
    if (!outcome.value && !outcome.isTransient())
        noteEncryptedSeen(prefKey, raw);
    co_return outcome;
}

QCoro::Task<DecryptOutcome> StorageQuarantine::rescueEnvelope(QString raw, QString prefKey)
{
    DecryptOutcome outcome;
    const auto& keys = m_core.keys();
    if (!keys.masterKey) {
        outcome.reason = QStringLiteral("not_ready");
        co_return outcome;
    }
    outcome.reason = QStringLiteral("none");
    if (!m_core.derivation().installSalt())
        co_return outcome;
    const QByteArray masterKey = *keys.masterKey;
    const HostBindingInputs inputs = co_await m_core.derivation().hostBindingInputs(true);
    outcome.tried << QStringLiteral("p:") + joinLabel(inputs.components());
    QList<RescueCandidate> candidates;
    try {
        candidates = co_await m_core.derivation().rescueCandidates();
    } catch (...) {
        appLog(QStringLiteral("[SecureStorage] Rescue candidate setup failed: ") + describeException(std::current_exception()));
        co_return outcome;
    }

    const QString sha = sha16(raw);
    const qint64 now = m_core.nowSeconds();
    std::optional<QStringList> memo;
    if (const auto registry = QuarantineRecords::decode(m_core.raw(QString::fromLatin1(kRegistryKey)))) {
        const auto entry = registry->find(prefKey.toStdString());
        if (entry != registry->end() && entry->is_object() && JsonFields::textEquals(*entry, "sha", sha)) {
            const auto at = JsonFields::integer(*entry, "at");
            if (at && now - *at < QuarantineRecords::kMaxAgeSeconds)
                memo = JsonFields::texts(*entry, "tried");
        }
    }
    const std::optional<QByteArray> diagKey = m_core.diagTagKey();
    int skipped = 0;
    QStringList newTags;
    for (const RescueCandidate& candidate : candidates) {
        const QString label = QStringLiteral("p:") + joinLabel(candidate.components);
        std::optional<QString> tag;
        if (diagKey)
            tag = SecureStoreCore::hmacHexPrefix(*diagKey, { QByteArrayLiteral("memo"), label.toUtf8() }, 4);
        if (tag && memo && memo->contains(*tag)) {
            outcome.tried << label;
            ++skipped;
            continue;
        }
        const std::optional<QByteArray> key = co_await deriveRescueKey(candidate);
        if (!key)
            continue;
        outcome.tried << label;
        std::optional<QString> plain;
        if (!Crypto::constantTimeEquals(*key, masterKey))
            plain = m_core.openV3With(*key, raw, prefKey);
        if (plain) {
            appLog(QStringLiteral("[SecureStorage] Recovered ENCv3 value via ") + candidate.keyClass
                + QStringLiteral("; re-sealing under the write key"));
            scheduleReseal(prefKey, *plain, raw);
            outcome.value = plain;
            outcome.reason = candidate.keyClass;
            co_return outcome;
        }
        if (tag)
            newTags << *tag;
    }
    if (!newTags.isEmpty())
        co_await recordUnreadable(prefKey, sha, newTags);
    outcome.reason = !candidates.isEmpty() && skipped == candidates.size() ? QStringLiteral("memo") : QStringLiteral("none");
    co_return outcome;
}

QCoro::Task<std::optional<QByteArray>> StorageQuarantine::deriveRescueKey(RescueCandidate candidate)
{
    auto& keys = m_core.keys();
    if (candidate.budgeted && !m_core.derivation().hasDerivationFor(candidate.components)) {
        if (keys.rescueBudget <= 0)
            co_return std::nullopt;
        --keys.rescueBudget;
    }
    try {
        co_return co_await m_core.derivation().deriveLabelKey(candidate.components);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> StorageQuarantine::recordUnreadable(QString prefKey, QString sha, QStringList tags)
{
    if (!m_core.preferencesLoaded())
        co_return;
    try {
        co_await m_core.writeLock().run([this, &prefKey, &sha, &tags]() -> QCoro::Task<void> {
            const QString registryKey = QString::fromLatin1(kRegistryKey);
            const qint64 now = m_core.nowSeconds();
            Json registry = QuarantineRecords::decode(m_core.raw(registryKey)).value_or(Json::object());
            QStringList tried;
            const auto old = registry.find(prefKey.toStdString());
            if (old != registry.end() && old->is_object() && JsonFields::textEquals(*old, "sha", sha)) {
                const auto at = JsonFields::integer(*old, "at");
                if (at && now - *at < QuarantineRecords::kMaxAgeSeconds)
                    tried = JsonFields::texts(*old, "tried");
            }
            for (const QString& tag : tags) {
                if (!tried.contains(tag))
                    tried << tag;
            }
            while (tried.size() > kRegistryTags)
                tried.removeFirst();
            registry[prefKey.toStdString()]
                = Json { { "sha", sha.toStdString() }, { "tried", JsonFields::textList(tried) }, { "at", now } };
            registry = pruneRegistry(registry, now);
            co_await m_core.set(registryKey, PreferenceValue(compactJsonText(registry)));
        });
    } catch (...) {
        // The memo only saves derivations.
    }
}

Json StorageQuarantine::pruneRegistry(const Json& registry, qint64 now)
{
    QList<QPair<std::string, Json>> kept;
    for (auto it = registry.begin(); it != registry.end(); ++it) {
        if (!it.value().is_object())
            continue;
        const auto at = JsonFields::integer(it.value(), "at");
        if (!at || now - *at >= QuarantineRecords::kMaxAgeSeconds)
            continue;
        kept.append({ it.key(), it.value() });
    }
    while (kept.size() > kRegistryEntries) {
        qsizetype oldest = 0;
        for (qsizetype i = 1; i < kept.size(); ++i) {
            if (kept.at(i).second.at("at").get<qint64>() < kept.at(oldest).second.at("at").get<qint64>())
                oldest = i;
        }
        kept.removeAt(oldest);
    }
    Json out = Json::object();
    for (const auto& [key, value] : kept)
        out[key] = value;
    return out;
}

void StorageQuarantine::noteEncryptedSeen(const QString& prefKey, const QString& stored)
{
    if (isEnvelope(stored))
        m_core.seenUnreadable[prefKey].insert(QuarantineRecords::sha256Hex(stored));
}

bool StorageQuarantine::seenUnreadable(const QString& prefKey, const QString& stored) const
{
    const auto it = m_core.seenUnreadable.constFind(prefKey);
    return it != m_core.seenUnreadable.constEnd() && it->contains(QuarantineRecords::sha256Hex(stored));
}

void StorageQuarantine::scheduleReseal(const QString& prefKey, const QString& plain, const QString& stored)
{
    const QString marker = prefKey + QLatin1Char('|') + QuarantineRecords::sha256Hex(stored);
    if (m_core.resealed.contains(marker))
        return;
    m_core.resealed.insert(marker);
    Future<void> work = toFuture(reseal(prefKey, plain, stored));
    if (work.isReady())
        return;
    m_core.pendingBackgroundWrites.append(work);
    work.onReady([this, alive = m_core.aliveToken(), work] {
        if (alive.expired())
            return;
        m_core.pendingBackgroundWrites.removeIf([&work](const Future<void>& f) { return f.sameAs(work); });
    });
}

QCoro::Task<void> StorageQuarantine::reseal(QString prefKey, QString plain, QString stored)
{
    try {
        const QString sealed = m_core.seal(plain, prefKey);
        const bool slot = ProtectedNames::isIdentitySlot(nameOf(prefKey));
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            if (!co_await m_core.tryReloadPreferences()) {
                if (slot)
                    m_core.staleIdentitySlots
                        = QSet<QString>(ProtectedNames::identitySlots().begin(), ProtectedNames::identitySlots().end());
                co_return;
            }
            if (m_core.rawText(prefKey) != stored)
                co_return;
            bool written = true;
            try {
                co_await m_core.requireRecoveryWrite(m_core.set(prefKey, PreferenceValue(sealed)));
            } catch (...) {
                written = false;
            }
            if (written) {
                if (seenUnreadable(prefKey, stored))
                    noteEncryptedSeen(prefKey, sealed);
            } else if (slot) {
                m_core.staleIdentitySlots = QSet<QString>(ProtectedNames::identitySlots().begin(), ProtectedNames::identitySlots().end());
            }
        });
    } catch (...) {
        // The old value stays; the next run tries again.
    }
}

// --- keeping values aside ----------------------------------------------------------------

QCoro::Task<bool> StorageQuarantine::backupBeforeOverwrite(QString name)
{
    if (ProtectedNames::isDroppableCache(name))
        co_return false;
    const QString prefKey = ProtectedNames::preferenceKey(name);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::optional<Json> current = m_core.raw(prefKey);
        if (!current)
            co_return false;
        if (current->is_string()) {
            const QString text = toQString(current->get<std::string>());
            if (!seenUnreadable(prefKey, text)) {
                // Plain text is overwritten as it is; an envelope some key opens needs no copy.
                if (!isEnvelope(text) || m_core.openAny(text, prefKey))
                    co_return false;
            }
        } else if (!ProtectedNames::isIdentitySlot(name)) {
            try {
                co_await archiveInvalidField(prefKey, *current);
            } catch (...) {
                throw backupFailed();
            }
            if (m_core.raw(prefKey) == current)
                co_return false;
            continue;
        }
        const BackupWrite outcome = co_await quarantineValue(name, *current, QStringLiteral("overwritten_unreadable"), false);
        if (outcome == BackupWrite::written)
            co_return true;
        if (outcome == BackupWrite::failed)
            throw backupFailed();
    }
    throw backupFailed();
}

QCoro::Task<BackupWrite> StorageQuarantine::quarantineValue(
    QString name, Json value, QString reason, bool removeAfter, QStringList triedLabels)
{
    BackupWrite outcome = BackupWrite::failed;
    std::optional<QString> large;
    const QString prefKey = ProtectedNames::preferenceKey(name);
    const QString recordKey = QuarantineRecords::recordKey(name);
    const QStringList tried = keyIdsOf(triedLabels);
    try {
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            co_await m_core.reloadPreferences();
            if (m_core.raw(prefKey) != value) {
                outcome = BackupWrite::changed;
                co_return;
            }
            const Json built = QuarantineRecords::build(record(recordKey), name, value, reason, tried, true, facts());
            co_await m_core.requireRecoveryWrite(m_core.set(recordKey, PreferenceValue(compactJsonText(built))));
            outcome = BackupWrite::written;
            if (name == QLatin1String("payment_plan_order_submission_fences"))
                large = QuarantineRecords::largeClass(built);
            if (removeAfter) {
                try {
                    co_await m_core.requireRecoveryWrite(m_core.remove(prefKey));
                } catch (...) {
                    // The record holds the value; the entry stays for the next attempt.
                }
            }
        });
    } catch (...) {
        if (outcome != BackupWrite::written)
            outcome = BackupWrite::failed;
    }
    if (outcome == BackupWrite::written) {
        m_core.note(QStringLiteral("backup[") + name + QStringLiteral("]=") + reason);
        if (large)
            m_core.note(QStringLiteral("backup_large[") + name + QStringLiteral("]=") + *large);
        if (!ProtectedNames::isIdentitySlot(name)) {
            Json fields { { "key", name.toStdString() } };
            if (large)
                fields["large"] = large->toStdString();
            m_core.report(QStringLiteral("state_backup"), fields);
        }
    }
    co_return outcome;
}

QCoro::Task<void> StorageQuarantine::archiveInvalidField(QString prefKey, Json value)
{
    if (!m_core.keys().masterKey)
        co_return;
    const QString recoveryKey = QStringLiteral("storage_field_recovery_v1_") + QuarantineRecords::sha256Hex(prefKey);
    co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
        if (m_core.raw(prefKey) != value)
            co_return;
        const QString payload = compactJsonText(Json { { "key", prefKey.toStdString() }, { "value", value } });
        const std::optional<QString> existing = m_core.rawText(recoveryKey);
        const auto& master = m_core.keys().masterKey;
        if (existing && existing->startsWith(QLatin1String(SecureEnvelope::kPrefixV3)) && master
            && m_core.openV3With(*master, *existing, recoveryKey) == payload)
            co_return;
        co_await m_core.requireRecoveryWrite(m_core.set(recoveryKey, PreferenceValue(m_core.seal(payload, recoveryKey))));
        appLog(QStringLiteral("[SecureStorage] Invalid preference type archived: ") + prefKey);
    });
}

QCoro::Task<std::optional<QString>> StorageQuarantine::readStoredString(QString prefKey)
{
    for (int round = 0; round < 3; ++round) {
        if (std::optional<QString> text = m_core.rawText(prefKey))
            co_return text;
        const std::optional<Json> stored = m_core.raw(prefKey);
        if (!stored)
            co_return std::nullopt;
        try {
            co_await archiveInvalidField(prefKey, *stored);
        } catch (...) {
            // The value stays where it is; it still reads as absent.
        }
        if (m_core.keys().masterKey && m_core.raw(prefKey) != stored)
            continue;
        break;
    }
    if (ProtectedNames::mustStayReadable(nameOf(prefKey)) && prefKey.startsWith(QLatin1String("secure_")))
        throw SecureStorageStateError(QStringLiteral("protected_field_unreadable"), QStringLiteral("protected storage field unreadable"));
    co_return std::nullopt;
}

QCoro::Task<void> StorageQuarantine::markQuarantineSuperseded(QString name)
{
    if (!m_core.preferencesLoaded())
        co_return;
    const QString recordKey = QuarantineRecords::recordKey(name);
    std::optional<Json> found = record(recordKey);
    if (!found || found->contains("superseded_at"))
        co_return;
    bool failed = false;
    try {
        co_await m_core.reloadPreferences();
        found = record(recordKey);
        if (!found || found->contains("superseded_at"))
            co_return;
        Json stamped = *found;
        stamped["superseded_at"] = m_core.nowSeconds();
        co_await m_core.requireRecoveryWrite(m_core.set(recordKey, PreferenceValue(compactJsonText(stamped))));
    } catch (...) {
        failed = true;
    }
    if (failed)
        throw SecureStorageStateError(
            QStringLiteral("secure_storage_backup_supersede_failed"), QStringLiteral("secure storage backup supersede failed"));
}

// --- restoring ---------------------------------------------------------------------------

QCoro::Task<std::optional<RestoredValue>> StorageQuarantine::openQuarantinedRaw(
    QString recordKey, QString prefKey, QuarantinedRaw raw, bool fullPass, bool allowDerive, std::optional<QList<KeySlotLabel>> candidates)
{
    std::optional<RestoredValue> result;
    QStringList newlyTried;
    auto& keys = m_core.keys();
    if (raw.raw.startsWith(QLatin1String(SecureEnvelope::kPrefixV3))) {
        QList<KeySlotLabel> slotList;
        if (candidates) {
            slotList = *candidates;
        } else {
            try {
                slotList = co_await m_core.derivation().keySlotCandidates(keys.masterKey);
            } catch (...) {
                slotList.clear();
            }
        }
        for (const KeySlotLabel& slot : slotList) {
            const std::optional<QString> id = m_core.keyIdFor(slot.slotLabel);
            if (!id)
                continue;
            const QString attemptKey = recordKey + QLatin1Char('|') + raw.sha + QLatin1Char('|') + *id;
            if (raw.tried.contains(*id) || m_core.failedRestoreAttempts.contains(attemptKey))
                continue;
            std::optional<QByteArray> key = slot.key;
            if (!key) {
                if (slot.components.isEmpty())
                    continue;
                if (!m_core.derivation().hasDerivationFor(slot.components)) {
                    if (!allowDerive)
                        continue;
                    if (slot.budgeted) {
                        // On demand only the unbudgeted live labels are derived.
                        if (!fullPass || keys.restoreBudget <= 0)
                            continue;
                        --keys.restoreBudget;
                    }
                }
                try {
                    key = co_await m_core.derivation().deriveLabelKey(slot.components);
                } catch (...) {
                    continue;
                }
            }
            if (auto plain = m_core.openV3With(*key, raw.raw, prefKey)) {
                result = RestoredValue { *plain, slot.keyClass };
                break;
            }
            m_core.failedRestoreAttempts.insert(attemptKey);
            newlyTried << *id;
        }
    } else if (raw.raw.startsWith(QLatin1String(SecureEnvelope::kPrefixV2))) {
        const HostBindingInputs inputs = co_await m_core.derivation().hostBindingInputs(true);
        HostBindingInputs::Flags flags;
        flags.includeOsVersion = true;
        const std::optional<QString> id = m_core.keyIdFor(QStringLiteral("v2:") + joinLabel(inputs.components(flags)));
        const bool triedBefore = id && raw.tried.contains(*id);
        if (!triedBefore && (allowDerive || m_core.derivation().knownLegacyV2Key())) {
            if (const std::optional<QByteArray> v2Key = co_await m_core.derivation().legacyV2MasterKey()) {
                if (auto plain = m_core.openV2With(*v2Key, raw.raw, prefKey))
                    result = RestoredValue { *plain, QStringLiteral("v2") };
                else if (id)
                    newlyTried << *id;
            }
        }
    } else if (raw.raw.startsWith(QLatin1String(SecureEnvelope::kPrefixV1))) {
        if (auto plain = m_core.openLegacyV1(raw.raw))
            result = RestoredValue { *plain, QStringLiteral("v1") };
    }
    if (!newlyTried.isEmpty())
        co_await recordTriedKids(recordKey, raw.raw, newlyTried);
    co_return result;
}

QCoro::Task<void> StorageQuarantine::recordTriedKids(QString recordKey, QString raw, QStringList ids)
{
    try {
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            co_await m_core.reloadPreferences();
            std::optional<Json> found = record(recordKey);
            if (!found)
                co_return;
            Json* holder = nullptr;
            if (JsonFields::textEquals(*found, "raw", raw)) {
                holder = &*found;
            } else if (found->contains("more") && found->at("more").is_array()) {
                for (Json& entry : (*found)["more"]) {
                    if (entry.is_object() && JsonFields::textEquals(entry, "raw", raw)) {
                        holder = &entry;
                        break;
                    }
                }
            }
            if (!holder)
                co_return;
            QStringList merged = JsonFields::texts(*holder, "tried");
            for (const QString& id : ids) {
                if (!merged.contains(id))
                    merged << id;
            }
            while (merged.size() > kTriedIds)
                merged.removeFirst();
            (*holder)["tried"] = JsonFields::textList(merged);
            co_await m_core.set(recordKey, PreferenceValue(compactJsonText(*found)));
        });
    } catch (...) {
        // Only saves a later derivation.
    }
}

QCoro::Task<std::optional<QString>> StorageQuarantine::restoreUnreadable(QString name, bool fullPass, bool allowDerive)
{
    if (!ProtectedNames::isRestorable(name))
        co_return std::nullopt;
    const QString prefKey = ProtectedNames::preferenceKey(name);
    const QString recordKey = QuarantineRecords::recordKey(name);
    const std::optional<Json> found = record(recordKey);
    if (!found || found->contains("superseded_at") || found->contains("reset_at"))
        co_return std::nullopt;
    std::optional<QuarantinedRaw> primary;
    for (const QuarantinedRaw& raw : QuarantineRecords::parseRaws(*found)) {
        if (raw.primary)
            primary = raw;
    }
    if (!primary)
        co_return std::nullopt;
    const std::optional<RestoredValue> opened = co_await openQuarantinedRaw(recordKey, prefKey, *primary, fullPass, allowDerive);
    if (!opened)
        co_return std::nullopt;
    bool written = false;
    try {
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            co_await m_core.reloadPreferences();
            if (m_core.raw(prefKey))
                co_return;
            const std::optional<Json> now = record(recordKey);
            if (!now || !JsonFields::textEquals(*now, "raw", primary->raw) || now->contains("superseded_at") || now->contains("reset_at"))
                co_return;
            co_await m_core.requireRecoveryWrite(m_core.set(prefKey, PreferenceValue(m_core.seal(opened->plain, prefKey))));
            written = true;
            co_await markRestored(recordKey, *primary, opened->via);
        });
    } catch (...) {
        // Nothing restored unless the value was written.
    }
    if (!written)
        co_return std::nullopt;
    m_core.note(QStringLiteral("state_restore[") + name + QStringLiteral("]=") + opened->via);
    m_core.report(QStringLiteral("state_restored"), Json { { "key", name.toStdString() }, { "via", opened->via.toStdString() } });
    co_return opened->plain;
}

QCoro::Task<bool> StorageQuarantine::markRestored(QString recordKey, QuarantinedRaw raw, QString via, Json extra)
{
    std::optional<Json> found = record(recordKey);
    if (!found)
        co_return false;
    Json updated = *found;
    if (raw.primary) {
        if (!JsonFields::textEquals(updated, "raw", raw.raw))
            co_return false;
        updated.erase("raw");
        updated.erase("tried");
    } else {
        if (!updated.contains("more") || !updated.at("more").is_array())
            co_return false;
        Json& more = updated["more"];
        auto it = std::find_if(more.begin(), more.end(),
            [&raw](const Json& entry) { return entry.is_object() && JsonFields::textEquals(entry, "raw", raw.raw); });
        if (it == more.end())
            co_return false;
        more.erase(it);
        if (more.empty())
            updated.erase("more");
    }
    for (auto it = extra.begin(); it != extra.end(); ++it)
        updated[it.key()] = it.value();
    if (QuarantineRecords::parseRaws(updated).isEmpty()) {
        updated.erase("settled");
        updated.erase("settled_by");
        updated.erase("settled_lost");
    }
    updated["restored_at"] = m_core.nowSeconds();
    updated["restored_via"] = via.toStdString();
    try {
        co_await m_core.requireRecoveryWrite(m_core.set(recordKey, PreferenceValue(compactJsonText(updated))));
    } catch (...) {
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> StorageQuarantine::openQuarantinedHistory(QString name)
{
    const QString recordKey = QuarantineRecords::recordKey(name);
    const std::optional<Json> found = record(recordKey);
    if (!found || found->contains("reset_at"))
        co_return;
    for (const QuarantinedRaw& raw : QuarantineRecords::parseRaws(*found)) {
        const QString key = recordKey + QLatin1Char('|') + raw.sha;
        if (m_core.openedHistory.contains(key))
            continue;
        if (const auto opened = co_await openQuarantinedRaw(recordKey, ProtectedNames::preferenceKey(name), raw, true))
            m_core.openedHistory.insert(key, *opened);
    }
}

QCoro::Task<QList<RecoveryCandidate>> StorageQuarantine::recoveryCandidates(QString name)
{
    QList<RecoveryCandidate> out;
    const QString recordKey = QuarantineRecords::recordKey(name);
    const std::optional<Json> found = record(recordKey);
    if (!found || found->contains("reset_at"))
        co_return out;
    for (const QuarantinedRaw& raw : QuarantineRecords::parseRaws(*found)) {
        const QString key = recordKey + QLatin1Char('|') + raw.sha;
        std::optional<RestoredValue> opened;
        if (m_core.openedHistory.contains(key))
            opened = m_core.openedHistory.value(key);
        else
            opened = co_await openQuarantinedRaw(recordKey, ProtectedNames::preferenceKey(name), raw, false, false);
        if (!opened)
            continue;
        m_core.openedHistory.insert(key, *opened);
        const QString via = opened->via;
        out << RecoveryCandidate { opened->plain,
            [this, name, recordKey, raw, via] { return toFuture(accept(name, recordKey, raw, via)); } };
    }
    co_return out;
}

QCoro::Task<bool> StorageQuarantine::accept(QString name, QString recordKey, QuarantinedRaw raw, QString via)
{
    enum class Outcome { gone, removed, failed };
    Outcome outcome = Outcome::failed;
    try {
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            co_await m_core.reloadPreferences();
            const std::optional<Json> found = record(recordKey);
            bool holds = false;
            if (found) {
                for (const QuarantinedRaw& held : QuarantineRecords::parseRaws(*found))
                    holds = holds || (held.raw == raw.raw && held.primary == raw.primary);
            }
            if (!holds) {
                outcome = Outcome::gone;
                co_return;
            }
            outcome = co_await markRestored(recordKey, raw, via) ? Outcome::removed : Outcome::failed;
        });
    } catch (...) {
        outcome = Outcome::failed;
    }
    if (outcome == Outcome::failed)
        co_return false;
    m_core.openedHistory.remove(recordKey + QLatin1Char('|') + raw.sha);
    if (outcome == Outcome::removed) {
        m_core.note(QStringLiteral("state_restore[") + name + QStringLiteral("]=") + via);
        m_core.report(QStringLiteral("state_restored"), Json { { "key", name.toStdString() }, { "via", via.toStdString() } });
    }
    co_return true;
}

QList<QByteArray> StorageQuarantine::heldKeys() const
{
    QList<QByteArray> keys;
    auto add = [&keys](const QByteArray& key) {
        if (!keys.contains(key))
            keys << key;
    };
    if (m_core.keys().masterKey)
        add(*m_core.keys().masterKey);
    for (const QByteArray& key : m_core.derivation().derivedKeys())
        add(key);
    return keys;
}

QCoro::Task<SettledState> StorageQuarantine::readSettledState(QString name)
{
    SettledState state;
    const std::optional<Json> found = record(QuarantineRecords::recordKey(name));
    const QList<QByteArray> keys = heldKeys();
    QList<QPair<QByteArray, QString>> settlers; // diag key, settler tag; one per distinct tag
    for (const QByteArray& key : keys) {
        const QByteArray diagKey = *HostKeyDerivation::diagTagKey(key);
        const QString tag = SecureStoreCore::hmacHexPrefix(diagKey, { QByteArrayLiteral("settled_by"), name.toUtf8() }, 16);
        bool known = false;
        for (const auto& settler : settlers)
            known = known || settler.second == tag;
        if (!known)
            settlers.append({ diagKey, tag });
    }
    state.tagsFor = [settlers, name](const QString& entryId) {
        QStringList tags;
        for (const auto& settler : settlers)
            tags << SecureStoreCore::hmacHexPrefix(settler.first, { QByteArrayLiteral("settled"), name.toUtf8(), entryId.toUtf8() }, 16);
        return tags;
    };
    if (!found)
        co_return state;
    const auto settled = found->find("settled");
    if (settled != found->end() && settled->is_object()) {
        for (auto it = settled->begin(); it != settled->end(); ++it) {
            if (it.value().is_number_integer() && it.value().get<qint64>() >= 1)
                state.settled.insert(toQString(it.key()), it.value().get<qint64>());
        }
    }
    QHash<QString, QString> settledBy;
    const auto by = found->find("settled_by");
    if (by != found->end() && by->is_object()) {
        for (auto it = by->begin(); it != by->end(); ++it) {
            if (it.value().is_string())
                settledBy.insert(toQString(it.key()), toQString(it.value().get<std::string>()));
        }
    } else if (by != found->end() && by->is_string() && by->get<std::string>() != "*") {
        for (auto it = state.settled.constBegin(); it != state.settled.constEnd(); ++it)
            settledBy.insert(it.key(), toQString(by->get<std::string>()));
    }
    if (const auto lost = JsonFields::integer(*found, "settled_lost"); lost && *lost >= 1) {
        state.settledLost = lost;
        state.unsettledCount = 1;
    }
    for (auto it = state.settled.constBegin(); it != state.settled.constEnd(); ++it) {
        bool attributed = false;
        for (const auto& settler : settlers)
            attributed = attributed || settledBy.value(it.key()) == settler.second;
        if (attributed)
            continue;
        state.settledLost = std::max(state.settledLost.value_or(it.value()), it.value());
        ++state.unsettledCount;
    }
    co_return state;
}

QCoro::Task<bool> StorageQuarantine::settleOwnerMerged(QString name, QString settleId, qint64 watermark)
{
    if (!ProtectedNames::isOwnerMerged(name))
        throw ArgumentError(QStringLiteral("key"), QStringLiteral("not an owner-merged value"));
    const std::optional<QByteArray> diagKey = m_core.diagTagKey();
    if (!diagKey)
        throw SecureStorageStateError(QStringLiteral("secure storage has no write key"));
    const QString tag = SecureStoreCore::hmacHexPrefix(*diagKey, { QByteArrayLiteral("settled"), name.toUtf8(), settleId.toUtf8() }, 16);
    const QString by = SecureStoreCore::hmacHexPrefix(*diagKey, { QByteArrayLiteral("settled_by"), name.toUtf8() }, 16);
    const QString recordKey = QuarantineRecords::recordKey(name);
    bool result = false;
    bool failed = false;
    co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
        if (!co_await m_core.tryReloadPreferences()) {
            failed = true;
            co_return;
        }
        const std::optional<Json> found = record(recordKey);
        if (!found || !QuarantineRecords::isOpen(*found))
            co_return;
        Json updated = *found;
        Json settled = updated.contains("settled") && updated.at("settled").is_object() ? updated.at("settled") : Json::object();
        Json settledBy = Json::object();
        if (updated.contains("settled_by") && updated.at("settled_by").is_object()) {
            settledBy = updated.at("settled_by");
        } else if (updated.contains("settled_by") && updated.at("settled_by").is_string() && updated.at("settled_by") != Json("*")) {
            for (auto it = settled.begin(); it != settled.end(); ++it)
                settledBy[it.key()] = updated.at("settled_by");
        }
        const std::string key = tag.toStdString();
        const qint64 old = settled.contains(key) && settled.at(key).is_number_integer() ? settled.at(key).get<qint64>() : 0;
        if (old >= watermark && settledBy.contains(key) && settledBy.at(key) == Json(by.toStdString())) {
            result = true;
            co_return;
        }
        settled[key] = std::max(old, watermark);
        settledBy[key] = by.toStdString();
        QList<QPair<std::string, qint64>> entries;
        for (auto it = settled.begin(); it != settled.end(); ++it)
            entries.append({ it.key(), it.value().is_number_integer() ? it.value().get<qint64>() : 0 });
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        std::optional<qint64> lost = JsonFields::integer(updated, "settled_lost");
        Json keptSettled = Json::object();
        Json keptBy = Json::object();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (i < kSettledEntries) {
                keptSettled[entries.at(i).first] = entries.at(i).second;
                if (settledBy.contains(entries.at(i).first))
                    keptBy[entries.at(i).first] = settledBy.at(entries.at(i).first);
            } else {
                lost = std::max(lost.value_or(entries.at(i).second), entries.at(i).second);
            }
        }
        updated["settled"] = keptSettled;
        updated["settled_by"] = keptBy;
        if (lost)
            updated["settled_lost"] = *lost;
        try {
            co_await m_core.requireRecoveryWrite(m_core.set(recordKey, PreferenceValue(compactJsonText(updated))));
        } catch (...) {
            failed = true;
            co_return;
        }
        result = true;
    });
    if (failed)
        throw backupFailed();
    co_return result;
}

// --- upkeep ------------------------------------------------------------------------------

namespace {

bool rawExpired(const Json& holder, qint64 now)
{
    if (!holder.is_object() || !holder.contains("raw") || !holder.at("raw").is_string())
        return false;
    const auto at = JsonFields::integer(holder, "quarantined_at");
    return at && QuarantineRecords::hasExpired(*at, now);
}

bool needsExpiry(const Json& record, qint64 now)
{
    if (rawExpired(record, now))
        return true;
    if (record.contains("more") && record.at("more").is_array()) {
        for (const Json& entry : record.at("more")) {
            if (rawExpired(entry, now))
                return true;
        }
    }
    return false;
}

} // namespace

QCoro::Task<void> StorageQuarantine::expireRecords()
{
    if (!m_core.preferencesLoaded())
        co_return;
    // The plan-order fences keep every copy: their owner settles them.
    const QString fences = QuarantineRecords::recordKey(QStringLiteral("payment_plan_order_submission_fences"));
    for (const QString& key : m_core.prefs()->keys()) {
        if (!key.startsWith(QLatin1String("identity_quarantine_v1_")) && !key.startsWith(QLatin1String("storage_unreadable_v1_")))
            continue;
        if (key == fences)
            continue;
        const std::optional<Json> found = record(key);
        if (!found || !needsExpiry(*found, m_core.nowSeconds()))
            continue;
        co_await m_core.writeLock().run([this, &key]() -> QCoro::Task<void> {
            co_await m_core.reloadPreferences();
            const qint64 now = m_core.nowSeconds();
            std::optional<Json> current = record(key);
            if (!current || !needsExpiry(*current, now))
                co_return;
            Json updated = *current;
            if (rawExpired(updated, now)) {
                updated.erase("raw");
                updated.erase("tried");
                updated["expired_at"] = now;
            }
            if (updated.contains("more") && updated.at("more").is_array()) {
                Json kept = Json::array();
                for (const Json& entry : updated.at("more")) {
                    if (!rawExpired(entry, now))
                        kept.push_back(entry);
                }
                if (kept.empty())
                    updated.erase("more");
                else
                    updated["more"] = kept;
            }
            co_await m_core.requireRecoveryWrite(m_core.set(key, PreferenceValue(compactJsonText(updated))));
        });
    }
}

QCoro::Task<void> StorageQuarantine::pruneUnreadableRegistry()
{
    if (!m_core.preferencesLoaded())
        co_return;
    try {
        co_await m_core.writeLock().run([this]() -> QCoro::Task<void> {
            const QString key = QString::fromLatin1(kRegistryKey);
            const std::optional<Json> registry = QuarantineRecords::decode(m_core.raw(key));
            if (!registry)
                co_return;
            const Json pruned = pruneRegistry(*registry, m_core.nowSeconds());
            if (pruned.size() == registry->size())
                co_return;
            if (pruned.empty())
                co_await m_core.remove(key);
            else
                co_await m_core.set(key, PreferenceValue(compactJsonText(pruned)));
        });
    } catch (...) {
        // Next run.
    }
}
