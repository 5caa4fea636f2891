#include "app/api/secure_storage_access.h"

#include "app/storage/secure_storage_state_error.h"

namespace {

// Stands in until the secure storage service is part of the build: every call fails, so a
// request that needs storage is refused instead of running without it.
class UnavailableSecureStorage final : public SecureStorageAccess {
public:
    static SecureStorageStateError error() { return SecureStorageStateError(QStringLiteral("secure storage not available")); }

    QCoro::Task<void> ready() override
    {
        throw error();
        co_return;
    }
    QCoro::Task<std::optional<QString>> read(QString) override
    {
        throw error();
        co_return std::nullopt;
    }
    QCoro::Task<void> write(QString, QString) override
    {
        throw error();
        co_return;
    }
    QCoro::Task<std::optional<Json>> readJson(QString) override
    {
        throw error();
        co_return std::nullopt;
    }
    QCoro::Task<void> writeJson(QString, Json) override
    {
        throw error();
        co_return;
    }
    QCoro::Task<void> remove(QString) override
    {
        throw error();
        co_return;
    }
    QCoro::Task<std::optional<Json>> readIdentitySlot(QString) override
    {
        throw error();
        co_return std::nullopt;
    }
    QCoro::Task<bool> awaitReadyFor(QString) override { co_return false; }
    PreferencesStore& preferences() override { throw error(); }
    QString seal(const QString&, const QString&) override { throw error(); }
    std::optional<Json> decryptJson(const PreferenceValue&, const QString&) override { return std::nullopt; }
    QCoro::Task<void> reloadIdentityStorage() override
    {
        throw error();
        co_return;
    }
    bool identitySlotsStale() const override { return true; }
    QCoro::Task<void> markQuarantineSuperseded(QString) override
    {
        throw error();
        co_return;
    }
    QCoro::Task<void> syncLogoutRevocationFlag(std::optional<Json>) override
    {
        throw error();
        co_return;
    }
    Future<void> runInWriteQueue(std::function<QCoro::Task<void>()>) override
    {
        return Future<void>::failed(std::make_exception_ptr(error()));
    }
    bool note(const QString&) override { return false; }
};

} // namespace

SecureStorageAccess& SecureStorageAccess::production()
{
    static UnavailableSecureStorage storage;
    return storage;
}
