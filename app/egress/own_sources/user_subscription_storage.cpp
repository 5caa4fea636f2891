#include "app/egress/own_sources/user_subscription_storage.h"

#include "app/runtime/spawn.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "app/storage/secure/storage_key_mode.h"

namespace {

class SecureUserSubscriptionStorage final : public UserSubscriptionStorage {
public:
    Future<void> ready() override { return store().ready(); }
    Future<SecureReadResult> readProtected(const QString& name) override { return store().readProtected(name); }
    Future<void> write(const QString& name, const QString& value) override { return store().write(name, value); }
    Future<QList<RecoveryCandidate>> recoveryCandidates(const QString& name) override { return store().recoveryCandidates(name); }
    Future<SettledState> readSettledState(const QString& name) override { return store().readSettledState(name); }
    Future<bool> noteOwnerMergedRemoval(const QString& name, const QString& key, qint64 atMs) override
    {
        return store().settleOwnerMerged(name, key, atMs);
    }
    Future<void> pendingWrite() override { return store().pendingWrite(); }
    bool keyModeLocked() const override { return store().mode() == StorageKeyMode::locked; }
    Future<bool> waitUntilUnlocked(Duration bound) override { return store().waitUntilUnlocked(bound); }
    Future<bool> waitForSealGate(Duration bound) override { return store().waitForSealGate(bound); }
    void reportDiagnostic(const QString& kind, const Json& fields) override
    {
        spawn(store().reportDiagnostic(kind, fields), QStringLiteral("user subscription storage diagnostic"));
    }
    bool note(const QString& text) override { return StorageDiagnostics::instance().note(text); }

private:
    static SecureStorageService& store() { return SecureStorageService::instance(); }
};

} // namespace

UserSubscriptionStorage& UserSubscriptionStorage::production()
{
    static auto* storage = new SecureUserSubscriptionStorage(); // lives until exit
    return *storage;
}
