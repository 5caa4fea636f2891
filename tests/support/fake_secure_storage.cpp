#include "tests/support/fake_secure_storage.h"

#include "app/storage/secure/identity_journal_rules.h"
#include "app/storage/secure/quarantine_records.h"
#include "app/storage/secure_storage_state_error.h"

namespace {

const QString kSealPrefix = QStringLiteral("FAKESEAL:");

QString key(const QString& name)
{
    return QStringLiteral("secure_") + name;
}

} // namespace

FakeSecureStorage::FakeSecureStorage()
    : m_prefs(std::make_shared<FakePreferencesStore>())
{
}

void FakeSecureStorage::check() const
{
    if (failReady)
        throw SecureStorageStateError(QStringLiteral("secure storage locked"));
}

QCoro::Task<void> FakeSecureStorage::ready()
{
    check();
    co_return;
}

QCoro::Task<std::optional<QString>> FakeSecureStorage::read(QString name)
{
    check();
    reads.append(name);
    const std::optional<PreferenceValue> value = m_prefs->value(key(name));
    if (!value || !std::holds_alternative<QString>(*value))
        co_return std::nullopt;
    const QString text = std::get<QString>(*value);
    if (text.startsWith(kSealPrefix))
        co_return QString::fromUtf8(QByteArray::fromBase64(text.mid(kSealPrefix.size()).toLatin1()));
    co_return text;
}

QCoro::Task<void> FakeSecureStorage::write(QString name, QString value)
{
    check();
    if (failWritesOf.contains(name))
        throw SecureStorageStateError(QStringLiteral("injected write failure"));
    co_await m_prefs->set(key(name), PreferenceValue(value));
}

QCoro::Task<std::optional<Json>> FakeSecureStorage::readJson(QString name)
{
    const std::optional<QString> text = co_await read(name);
    if (!text)
        co_return std::nullopt;
    std::optional<Json> parsed = parseJson(text->toUtf8());
    if (!parsed || !parsed->is_object())
        co_return std::nullopt;
    co_return parsed;
}

QCoro::Task<void> FakeSecureStorage::writeJson(QString name, Json object)
{
    check();
    if (failWritesOf.contains(name))
        throw SecureStorageStateError(QStringLiteral("injected write failure"));
    co_await m_prefs->set(key(name), PreferenceValue(seal(compactJsonText(object), key(name))));
}

QCoro::Task<void> FakeSecureStorage::remove(QString name)
{
    check();
    if (failWritesOf.contains(name))
        throw SecureStorageStateError(QStringLiteral("injected delete failure"));
    co_await m_prefs->remove(key(name));
}

QCoro::Task<std::optional<Json>> FakeSecureStorage::readIdentitySlot(QString slot)
{
    check();
    const std::optional<PreferenceValue> value = m_prefs->value(key(slot));
    if (!value)
        co_return std::nullopt;
    const std::optional<Json> journal = decryptJson(*value, key(slot));
    if (!journal || !checksJournals)
        co_return journal;
    // The real store checks every journal it reads and moves aside what fails, so a writer
    // that disagrees with those checks loses its journal here as it would in the client.
    const std::optional<IdentitySlotProblem> problem = IdentityJournalRules::parseIdentityJournal(slot, *journal);
    if (!problem)
        co_return journal;
    quarantinedSlots.append({ slot, problem->reason });
    if (problem->repaired)
        co_await m_prefs->set(key(slot), PreferenceValue(seal(compactJsonText(*problem->repaired), key(slot))));
    else
        co_await m_prefs->remove(key(slot));
    co_return problem->repaired;
}

QCoro::Task<bool> FakeSecureStorage::awaitReadyFor(QString)
{
    if (readyGate) {
        const Future<void> gate = *readyGate;
        co_await gate;
    }
    co_return !failReady;
}

QString FakeSecureStorage::seal(const QString& jsonText, const QString&)
{
    check();
    return kSealPrefix + QString::fromLatin1(jsonText.toUtf8().toBase64());
}

std::optional<Json> FakeSecureStorage::decryptJson(const PreferenceValue& raw, const QString&)
{
    if (!std::holds_alternative<QString>(raw))
        return std::nullopt;
    const QString text = std::get<QString>(raw);
    if (!text.startsWith(kSealPrefix))
        return std::nullopt;
    std::optional<Json> parsed = parseJson(QByteArray::fromBase64(text.mid(kSealPrefix.size()).toLatin1()));
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

QCoro::Task<void> FakeSecureStorage::reloadIdentityStorage()
{
    ++reloads;
    slotsStale = false;
    if (beforeCompare)
        beforeCompare();
    co_return;
}

QCoro::Task<void> FakeSecureStorage::markQuarantineSuperseded(QString slot)
{
    superseded.append(slot);
    co_return;
}

QCoro::Task<void> FakeSecureStorage::syncLogoutRevocationFlag(std::optional<Json> authOperations)
{
    logoutFlagSyncs.append(authOperations);
    co_return;
}

Future<void> FakeSecureStorage::runInWriteQueue(std::function<QCoro::Task<void>()> action)
{
    return m_queue.run<void>(std::move(action));
}

bool FakeSecureStorage::note(const QString& text)
{
    const bool first = !notes.contains(text);
    notes.append(text);
    return first;
}

void FakeSecureStorage::put(const QString& name, const QString& value)
{
    m_prefs->seed(key(name), PreferenceValue(value));
}

void FakeSecureStorage::putJson(const QString& name, const Json& value)
{
    m_prefs->seed(key(name), PreferenceValue(seal(compactJsonText(value), key(name))));
}

std::optional<QString> FakeSecureStorage::raw(const QString& name) const
{
    const std::optional<PreferenceValue> value = m_prefs->value(key(name));
    if (!value || !std::holds_alternative<QString>(*value))
        return std::nullopt;
    return std::get<QString>(*value);
}

std::optional<Json> FakeSecureStorage::storedJson(const QString& name) const
{
    const std::optional<PreferenceValue> value = m_prefs->value(key(name));
    if (!value)
        return std::nullopt;
    return const_cast<FakeSecureStorage*>(this)->decryptJson(*value, key(name));
}

QCoro::Task<SecureReadResult> FakeSecureStorage::readProtected(QString name)
{
    check();
    if (!m_prefs->contains(key(name)))
        co_return SecureReadResult {};
    if (unreadable.contains(name))
        co_return SecureReadResult { SecureReadStatus::unreadable, std::nullopt };
    const std::optional<QString> value = co_await read(name);
    if (!value)
        co_return SecureReadResult { SecureReadStatus::unreadable, std::nullopt };
    co_return SecureReadResult { SecureReadStatus::value, value };
}

QCoro::Task<void> FakeSecureStorage::writeMeta(QString prefKey, QString text)
{
    co_await m_prefs->set(prefKey, PreferenceValue(text));
}

QCoro::Task<BackupWrite> FakeSecureStorage::backupValue(QString name, Json raw, QString reason)
{
    backups.append({ name, reason });
    if (failWritesOf.contains(QuarantineRecords::recordKey(name)))
        co_return BackupWrite::failed;
    const Json record { { "raw", raw }, { "raw_sha256", QuarantineRecords::sha256Hex(QuarantineRecords::rawText(raw)).toStdString() },
        { "tried", Json::array() } };
    co_await m_prefs->set(QuarantineRecords::recordKey(name), PreferenceValue(compactJsonText(record)));
    co_return BackupWrite::written;
}

QCoro::Task<std::optional<QString>> FakeSecureStorage::restoreKeptValue(QString name)
{
    restoreAttempts.append(name);
    const auto it = keptValues.constFind(name);
    if (it == keptValues.constEnd() || m_prefs->contains(key(name)))
        co_return std::nullopt;
    const QString value = *it;
    co_await m_prefs->set(key(name), PreferenceValue(seal(value, key(name))));
    co_return value;
}

QCoro::Task<bool> FakeSecureStorage::waiveDeviceIdentity()
{
    ++waivers;
    modeDetail = QStringLiteral("legacy_waived");
    co_return true;
}

QCoro::Task<bool> FakeSecureStorage::quarantineIdentitySlot(QString slot, Json raw, QString reason)
{
    if (m_prefs->rawValue(key(slot)) != raw)
        co_return false;
    quarantinedSlots.append({ slot, reason });
    if (failSlotQuarantine)
        co_return true;
    const Json record { { "raw", raw }, { "reason", reason.toStdString() } };
    co_await m_prefs->set(QuarantineRecords::recordKey(slot), PreferenceValue(compactJsonText(record)));
    co_await m_prefs->remove(key(slot));
    co_return true;
}
