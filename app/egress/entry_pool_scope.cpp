#include "app/egress/entry_pool_scope.h"

#include "app/egress/account_id.h"

#include <QCryptographicHash>

namespace EntryPoolScope {

QString authAccountHash(const QString& accountId)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView("tarnwell-auth-account-v1"));
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(accountId.trimmed().toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> authAccountHashOf(const Json& user)
{
    const auto id = accountIdOf(user);
    if (!id)
        return std::nullopt;
    return authAccountHash(*id);
}

std::optional<QString> scopeKey(const QString& airportId, const std::optional<QString>& storedAccountId, const Json* userInfo)
{
    std::optional<QString> hash;
    if (storedAccountId && !storedAccountId->trimmed().isEmpty())
        hash = authAccountHash(*storedAccountId);
    else if (userInfo)
        hash = authAccountHashOf(*userInfo);
    if (!hash)
        return std::nullopt;
    const QString tenant = airportId.isEmpty() ? QStringLiteral("AIRPORT_3B71E9D04A62") : airportId;
    return compactJsonText(Json::array({ tenant.toStdString(), hash->toStdString() }));
}

} // namespace EntryPoolScope
