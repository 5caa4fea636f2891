#include "app/api/secure_storage_access.h"

#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure_storage_state_error.h"

#include <type_traits>
#include <variant>

namespace {

// The service's answer as the interface's task; the future is the frame's own parameter
// (g++ 12 destroys some temporaries of a co_await expression twice).
template <typename T> QCoro::Task<T> answerOf(Future<T> answer)
{
    if constexpr (std::is_void_v<T>)
        co_await answer;
    else
        co_return co_await answer;
}

QCoro::Task<bool> movedOf(Future<IdentitySlotAnswer> answer)
{
    co_return !(co_await answer).changed;
}

QCoro::Task<void> doneOf(Future<bool> answer)
{
    co_await answer;
}

// Each call is the service's own.
class SecureStorageServiceForward final : public SecureStorageAccess {
public:
    explicit SecureStorageServiceForward(SecureStorageService& service)
        : m_service(service)
    {
    }

    QCoro::Task<void> ready() override { return answerOf(m_service.ready()); }
    QCoro::Task<std::optional<QString>> read(QString name) override { return answerOf(m_service.read(name)); }
    QCoro::Task<void> write(QString name, QString value) override { return answerOf(m_service.write(name, value)); }
    QCoro::Task<std::optional<Json>> readJson(QString name) override { return answerOf(m_service.readJson(name)); }
    QCoro::Task<void> writeJson(QString name, Json object) override { return answerOf(m_service.writeJson(name, object)); }
    // A locked store drops the delete of a droppable cache; the cache then stays unread.
    QCoro::Task<void> remove(QString name) override { return doneOf(m_service.remove(name)); }
    QCoro::Task<std::optional<Json>> readIdentitySlot(QString slot) override { return answerOf(m_service.readIdentitySlot(slot)); }
    QCoro::Task<bool> awaitReadyFor(QString name) override { return answerOf(m_service.awaitReadyFor(name)); }
    PreferencesStore& preferences() override
    {
        const std::shared_ptr<PreferencesStore> prefs = m_service.preferences();
        if (!prefs)
            throw SecureStorageStateError(QStringLiteral("secure_storage_not_ready"), QStringLiteral("secure storage not ready"));
        return *prefs; // the store keeps the handle until exit
    }
    QString seal(const QString& jsonText, const QString& storedName) override { return m_service.seal(jsonText, storedName); }
    std::optional<Json> decryptJson(const PreferenceValue& raw, const QString& storedName) override
    {
        const QString* text = std::get_if<QString>(&raw);
        if (!text)
            return std::nullopt;
        return m_service.decryptJson(toJson(*text), storedName);
    }
    QCoro::Task<void> reloadIdentityStorage() override { return answerOf(m_service.reloadIdentityStorage()); }
    bool identitySlotsStale() const override { return !m_service.core().staleIdentitySlots.isEmpty(); }
    QCoro::Task<void> markQuarantineSuperseded(QString slot) override { return answerOf(m_service.markQuarantineSuperseded(slot)); }
    QCoro::Task<void> syncLogoutRevocationFlag(std::optional<Json> authOperations) override
    {
        return answerOf(m_service.syncLogoutRevocationFlag(authOperations));
    }
    Future<void> runInWriteQueue(std::function<QCoro::Task<void>()> action) override
    {
        return toFuture(m_service.writeLock().run(std::move(action)));
    }
    bool note(const QString& text) override { return m_service.core().note(text); }
    std::optional<QString> keyModeDetail() const override { return m_service.keySource(); }
    QCoro::Task<SecureReadResult> readProtected(QString name) override { return answerOf(m_service.readProtected(name)); }
    std::optional<QByteArray> diagTagKey() const override { return m_service.core().diagTagKey(); }
    QCoro::Task<void> writeMeta(QString key, QString text) override { return m_service.core().writeMeta(key, text); }
    void reportDiagnostic(const QString& kind, const Json& fields) override { m_service.reportDiagnostic(kind, fields); }
    void journalIdentityAction(const QString& slot, const QString& action, const QString& reason) override
    {
        m_service.journalIdentityAction(slot, action, reason);
    }
    QCoro::Task<BackupWrite> backupValue(QString name, Json raw, QString reason) override
    {
        return answerOf(m_service.backupValue(name, raw, reason));
    }
    QCoro::Task<std::optional<QString>> restoreKeptValue(QString name) override { return answerOf(m_service.restoreKeptValue(name)); }
    QCoro::Task<bool> waiveDeviceIdentity() override { return answerOf(m_service.waiveDeviceIdentity()); }
    QCoro::Task<bool> quarantineIdentitySlot(QString slot, Json raw, QString reason) override
    {
        return movedOf(m_service.quarantineIdentitySlot(slot, raw, reason));
    }

private:
    SecureStorageService& m_service;
};

} // namespace

QCoro::Task<SecureReadResult> SecureStorageAccess::readProtected(QString name)
{
    auto read = this->read(name);
    const std::optional<QString> value = co_await std::move(read);
    if (!value)
        co_return SecureReadResult {};
    co_return SecureReadResult { SecureReadStatus::value, value };
}

QCoro::Task<void> SecureStorageAccess::writeMeta(QString, QString)
{
    co_return;
}

QCoro::Task<BackupWrite> SecureStorageAccess::backupValue(QString, Json, QString)
{
    co_return BackupWrite::failed;
}

QCoro::Task<std::optional<QString>> SecureStorageAccess::restoreKeptValue(QString)
{
    co_return std::nullopt;
}

QCoro::Task<bool> SecureStorageAccess::quarantineIdentitySlot(QString, Json, QString)
{
    co_return false;
}

QCoro::Task<bool> SecureStorageAccess::waiveDeviceIdentity()
{
    co_return false;
}

SecureStorageAccess& SecureStorageAccess::production()
{
    static SecureStorageServiceForward storage(SecureStorageService::instance());
    return storage;
}

std::unique_ptr<SecureStorageAccess> SecureStorageAccess::forwardingTo(SecureStorageService& service)
{
    return std::make_unique<SecureStorageServiceForward>(service);
}
