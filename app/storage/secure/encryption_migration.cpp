#include "app/storage/secure/encryption_migration.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/storage/secure/protected_names.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/storage_quarantine.h"
#include "app/storage/secure_envelope.h"

EncryptionMigration::EncryptionMigration(SecureStoreCore& core, StorageQuarantine& quarantine)
    : m_core(core)
    , m_quarantine(quarantine)
{
}

QCoro::Task<void> EncryptionMigration::run()
{
    if (m_ran)
        co_return;
    const QString flagKey = QString::fromLatin1(kFlagKey);
    if (const std::optional<Json> flag = m_core.raw(flagKey)) {
        if (!flag->is_boolean()) {
            try {
                co_await m_quarantine.archiveInvalidField(flagKey, *flag);
            } catch (...) {
                // The flag is rewritten as a boolean at the end either way.
            }
        } else if (flag->get<bool>()) {
            m_ran = true;
            co_return;
        }
    }
    appLog(QStringLiteral("[SecureStorage] Starting v7 encryption migration..."));
    bool complete = true;
    int lifted = 0;
    int inPlace = 0;
    int unrecoverable = 0;

    const QStringList lifts
        = { QStringLiteral("api_domain_nodes"), QStringLiteral("api_domain_sticky"), QStringLiteral("user_subscriptions") };
    for (const QString& plainKey : lifts) {
        const QString destination = ProtectedNames::preferenceKey(plainKey);
        try {
            const std::optional<QString> plain = co_await m_quarantine.readStoredString(plainKey);
            if (!plain || plain->isEmpty())
                continue;
            const std::optional<QString> existing = co_await m_quarantine.readStoredString(destination);
            if (!existing || existing->isEmpty()) {
                const QString sealed = m_core.seal(*plain, destination);
                co_await m_core.writeLock().run(
                    [&]() -> QCoro::Task<void> { co_await m_core.requirePersisted(m_core.set(destination, PreferenceValue(sealed))); });
            }
            co_await m_core.writeLock().run([&]() -> QCoro::Task<void> { co_await m_core.requirePersisted(m_core.remove(plainKey)); });
            appLog(QStringLiteral("[SecureStorage] Lifted ") + plainKey + QStringLiteral(" → ") + destination
                + QStringLiteral(" (encrypted)"));
            ++lifted;
        } catch (...) {
            appLog(QStringLiteral("[SecureStorage] Lift failed for ") + plainKey + QStringLiteral(": ")
                + describeException(std::current_exception()));
            complete = false;
        }
    }

    for (const QString& name : ProtectedNames::all()) {
        const QString key = ProtectedNames::preferenceKey(name);
        try {
            const std::optional<Json> raw = m_core.raw(key);
            if (raw && !raw->is_string()) {
                co_await m_quarantine.archiveInvalidField(key, *raw);
                continue;
            }
            if (!raw)
                continue;
            const QString text = toQString(raw->get<std::string>());
            if (text.isEmpty() || text.startsWith(QLatin1String(SecureEnvelope::kPrefixV3)))
                continue;
            std::optional<QString> plain;
            if (text.startsWith(QLatin1String(SecureEnvelope::kPrefixV2))) {
                const std::optional<QByteArray> v2Key = co_await m_core.derivation().legacyV2MasterKey();
                if (v2Key)
                    plain = m_core.openV2With(*v2Key, text, key);
                if (!plain) {
                    ++unrecoverable;
                    appLog(QStringLiteral("[SecureStorage] v2 decryption failed for ") + name
                        + QStringLiteral(" (osVersion drift?), leaving as-is"));
                    continue;
                }
            } else if (text.startsWith(QLatin1String(SecureEnvelope::kPrefixV1))) {
                plain = m_core.openLegacyV1(text);
                if (!plain) {
                    ++unrecoverable;
                    appLog(QStringLiteral("[SecureStorage] v1 decryption failed for ") + name + QStringLiteral(", skipping"));
                    continue;
                }
            } else {
                plain = text;
            }
            const QString sealed = m_core.seal(*plain, key);
            bool written = false;
            co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
                const std::optional<QString> now = m_core.rawText(key);
                if (now && now->startsWith(QLatin1String(SecureEnvelope::kPrefixV3)))
                    co_return;
                co_await m_core.requirePersisted(m_core.set(key, PreferenceValue(sealed)));
                written = true;
            });
            if (written)
                ++inPlace;
        } catch (...) {
            appLog(QStringLiteral("[SecureStorage] Failed to migrate key ") + name + QStringLiteral(": ")
                + describeException(std::current_exception()));
            complete = false;
        }
    }

    if (inPlace > 0 || lifted > 0 || unrecoverable > 0)
        appLog(QStringLiteral(
            "[SecureStorage] v7 migration complete: %1 in-place encrypted, %2 lifted from the plain preferences, %3 unrecoverable")
                   .arg(inPlace)
                   .arg(lifted)
                   .arg(unrecoverable));
    if (complete) {
        co_await m_core.writeLock().run(
            [this, &flagKey]() -> QCoro::Task<void> { co_await m_core.requireRecoveryWrite(m_core.set(flagKey, PreferenceValue(true))); });
    } else {
        appLog(QStringLiteral("[SecureStorage] Encryption migration left values unsealed; it runs again at the next start"));
    }
    m_ran = true;
}
