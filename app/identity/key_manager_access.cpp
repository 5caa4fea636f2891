/*
 * Forwards the API client's key and session calls to the shared KeyManager, looked up again on
 * each call, so the adapter keeps no key or token itself.
 */
#include "app/api/key_manager_access.h"

#include "app/identity/key_manager.h"

namespace {

// The service API client's view of the process's key manager.
class ProcessKeyManager final : public KeyManagerAccess {
public:
    QCoro::Task<QByteArray> getKey(bool) override { co_return co_await KeyManager::instance().getKey(); }
    QCoro::Task<bool> refreshKey() override { co_return co_await KeyManager::instance().refreshKey(); }
    QString keyId() const override
    {
        // Reads cached metadata without taking the key lock or touching storage, so the result is
        // empty until a key is installed and again after invalidateCache.
        const std::optional<KeyInfo>& info = KeyManager::instance().keyInfo();
        return info ? info->keyId : QString();
    }
    QCoro::Task<std::optional<QString>> sessionToken() override { co_return co_await KeyManager::instance().sessionToken(); }
    QCoro::Task<std::optional<QString>> accountOwner() override { co_return co_await KeyManager::instance().accountOwner(); }
    QCoro::Task<void> commitSessionBundle(bool clear, qint64 generation, std::optional<QString> token) override
    {
        // A token of none clears the session from the bundle; the account owner and the expected
        // values stay unset on this path.
        KeyManager::SessionCommit commit;
        commit.clearRefreshCredential = clear;
        commit.generation = generation;
        commit.sessionToken = std::move(token);
        co_await KeyManager::instance().commitSessionBundle(std::move(commit));
    }
};

} // namespace

KeyManagerAccess& KeyManagerAccess::production()
{
    static ProcessKeyManager keys;
    return keys;
}
