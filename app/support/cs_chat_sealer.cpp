#include "app/support/cs_chat_sealer.h"

#include "app/api/secure_storage_access.h"
#include "app/platform/crypto.h"
#include "app/runtime/json.h"

namespace {

// Secure storage seals JSON texts; the bytes travel inside one as base64.
class SecureStorageSealer final : public CsChatSealer {
public:
    explicit SecureStorageSealer(SecureStorageAccess& storage)
        : m_storage(storage)
    {
    }

    QByteArray seal(const QByteArray& plain, const QString& name) override
    {
        Json wrapper = Json::object();
        wrapper["b"] = plain.toBase64().toStdString();
        return m_storage.seal(compactJsonText(wrapper), name).toUtf8();
    }

    std::optional<QByteArray> open(const QByteArray& sealed, const QString& name) override
    {
        const std::optional<Json> wrapper = m_storage.decryptJson(PreferenceValue(QString::fromUtf8(sealed)), name);
        if (!wrapper)
            return std::nullopt;
        const auto b = wrapper->find("b");
        if (b == wrapper->end() || !b->is_string())
            return std::nullopt;
        return Crypto::decodeBase64(QString::fromStdString(b->get<std::string>()));
    }

private:
    SecureStorageAccess& m_storage;
};

} // namespace

std::unique_ptr<CsChatSealer> CsChatSealer::overSecureStorage(SecureStorageAccess& storage)
{
    return std::make_unique<SecureStorageSealer>(storage);
}
