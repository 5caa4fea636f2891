#include "app/storage/secure/install_salt_loader.h"

#include "app/log/secure_logger.h"
#include "app/storage/secure/install_salt.h"
#include "app/storage/secure/secure_store_core.h"
#include "app/storage/secure/stored_json_pair.h"

InstallSaltLoader::InstallSaltLoader(SecureStoreCore& core)
    : m_core(core)
{
}

QCoro::Task<QByteArray> InstallSaltLoader::load()
{
    const QString saltKey = QString::fromLatin1(InstallSalt::kPreferenceKey);
    const QString recoveryName = QString::fromLatin1(kRecoveryKey);
    SecureStoreCore::KeyState& keys = m_core.keys();

    if (const auto salt = InstallSalt::parse(m_core.raw(saltKey))) {
        keys.saltStatus = QStringLiteral("ok");
        co_return *salt;
    }

    // The copy in memory may be stale: the file decides.
    std::optional<Json> invalid;
    std::optional<QByteArray> reloaded;
    co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
        co_await m_core.reloadPreferences();
        invalid = m_core.raw(saltKey);
        reloaded = InstallSalt::parse(invalid);
    });
    if (reloaded) {
        keys.saltStatus = QStringLiteral("reload");
        m_core.report(QStringLiteral("salt_reload_recovered"));
        co_return *reloaded;
    }

    if (const auto mirror = InstallSalt::parse(m_core.raw(QString::fromLatin1(kMirrorKey)))) {
        std::optional<QByteArray> result;
        bool restored = false;
        co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
            co_await m_core.reloadPreferences();
            if (const auto now = InstallSalt::parse(m_core.raw(saltKey))) {
                result = now;
                co_return;
            }
            co_await m_core.requireRecoveryWrite(m_core.set(saltKey, PreferenceValue(QString::fromLatin1(mirror->toBase64()))));
            result = mirror;
            restored = true;
        });
        keys.saltStatus = restored ? QStringLiteral("mirror") : QStringLiteral("reload");
        if (restored)
            m_core.report(QStringLiteral("salt_mirror_restored"));
        co_return *result;
    }

    std::optional<Json> record;
    if (const auto stored = m_core.raw(recoveryName); stored && stored->is_string()) {
        std::optional<Json> parsed = parseJson(stored->get<std::string>());
        if (parsed && parsed->is_object())
            record = parsed;
    }
    std::optional<QByteArray> fromRecord;
    if (record && record->contains("salt"))
        fromRecord = InstallSalt::parse(record->at("salt"));
    const QByteArray salt = fromRecord ? *fromRecord : m_core.randomBytes(InstallSalt::kBytes);
    m_core.setInstallSalt(salt);

    const HostBindingInputs inputs = co_await m_core.derivation().hostBindingInputs(true);
    const QByteArray liveKey = co_await m_core.derivation().deriveLabelKey(inputs.components());

    const QString previous = invalid ? compactJsonText(*invalid) : QStringLiteral("null");
    bool upToDate = false;
    if (record && record->contains("previous") && record->at("previous").is_string()) {
        const QString sealed = toQString(record->at("previous").get<std::string>());
        upToDate = sealed.startsWith(QLatin1String("ENCv3:")) && m_core.openV3With(liveKey, sealed, recoveryName) == previous;
    }
    co_await m_core.writeLock().run([&]() -> QCoro::Task<void> {
        // The record goes first: a crash between the two writes keeps the old value findable.
        if (!upToDate) {
            const Json fresh { { "salt", salt.toBase64().toStdString() },
                { "previous", m_core.sealWithKey(liveKey, previous, recoveryName).toStdString() } };
            co_await m_core.requireRecoveryWrite(m_core.set(recoveryName, PreferenceValue(compactJsonText(fresh))));
        }
        co_await m_core.requireRecoveryWrite(m_core.set(saltKey, PreferenceValue(QString::fromLatin1(salt.toBase64()))));
    });
    if (invalid)
        appLog(QStringLiteral("[SecureStorage] Recovered invalid installation salt; existing ciphertext retained"));

    if (fromRecord) {
        keys.saltStatus = QStringLiteral("recovery");
        co_return salt;
    }
    int sealedCount = 0;
    for (const QString& key : m_core.prefs()->keys()) {
        if (!key.startsWith(QLatin1String("secure_")) || key == saltKey)
            continue;
        const std::optional<QString> text = m_core.rawText(key);
        if (text && text->startsWith(QLatin1String("ENC")))
            ++sealedCount;
    }
    if (sealedCount > 0 || StoredJsonPair::fromPreferences(m_core.prefs().get()).expectsUdid()) {
        keys.saltStatus = QStringLiteral("reminted");
        m_core.report(QStringLiteral("salt_reminted_with_ciphertext"), Json { { "enc_count", sealedCount } });
    } else {
        keys.saltStatus = QStringLiteral("ok");
    }
    co_return salt;
}
