#include "app/api/key_manager_access.h"

#include "app/api/api_errors.h"

namespace {

// Stands in until the key manager is part of the build: there is no session key, so every
// encrypted request is refused before anything is sent.
class NoKeyManager final : public KeyManagerAccess {
public:
    QCoro::Task<QByteArray> getKey(bool) override
    {
        throw ApiStateError(QStringLiteral("no client session key"));
        co_return QByteArray();
    }
    QCoro::Task<bool> refreshKey() override { co_return false; }
    QString keyId() const override { return QString(); }
    QCoro::Task<std::optional<QString>> sessionToken() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> accountOwner() override { co_return std::nullopt; }
    QCoro::Task<void> commitSessionBundle(bool, qint64, std::optional<QString>) override
    {
        throw ApiStateError(QStringLiteral("no client identity key bundle"));
        co_return;
    }
};

} // namespace

KeyManagerAccess& KeyManagerAccess::production()
{
    static NoKeyManager keys;
    return keys;
}
