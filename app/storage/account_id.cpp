#include "app/storage/account_id.h"

#include "app/platform/crypto.h"

namespace {

constexpr int kMaxBytes = 512;

bool usable(const QString& id)
{
    if (id.isEmpty() || id.toUtf8().size() > kMaxBytes)
        return false;
    const QString lower = id.toLower();
    if (lower == QLatin1String("0") || lower == QLatin1String("none") || lower == QLatin1String("null") || lower == QLatin1String("false"))
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (u <= 0x1F || (u >= 0x7F && u <= 0x9F))
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> accountIdOf(const Json& record)
{
    if (!record.is_object())
        return std::nullopt;
    for (const char* key : { "id", "v2b_user_id", "uid", "uuid", "auth_data", "email" }) {
        const auto it = record.find(key);
        if (it == record.end())
            continue;
        QString id;
        if (it->is_string())
            id = toQString(it->get<std::string>()).trimmed();
        else if (it->is_number_unsigned())
            id = QString::number(it->get<quint64>());
        else if (it->is_number_integer())
            id = QString::number(it->get<qint64>());
        else
            continue;
        if (usable(id))
            return id;
    }
    return std::nullopt;
}

QString authAccountHash(const QString& accountId)
{
    return Crypto::hex(Crypto::sha256(QByteArrayLiteral("tarnwell-auth-account-v1") + QByteArray(1, '\0') + accountId.trimmed().toUtf8()));
}

std::optional<QString> authAccountHashOf(const Json& record)
{
    const std::optional<QString> id = accountIdOf(record);
    if (!id)
        return std::nullopt;
    return authAccountHash(*id);
}
