#include "app/auth/user_info.h"

#include "app/api/api_errors.h"

#include <cmath>

namespace {

const Json* userInfoMember(const Json& user, const char* key)
{
    if (!user.is_object())
        return nullptr;
    const auto it = user.find(key);
    return it == user.end() || it->is_null() ? nullptr : &*it;
}

qint64 number(const Json& user, const char* key, const char* fallback = nullptr)
{
    const Json* value = userInfoMember(user, key);
    if (!value && fallback)
        value = userInfoMember(user, fallback);
    if (!value)
        return 0;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // An integer cannot hold a non-finite or out-of-range value: that is a malformed record.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            throw ApiFormatError(QStringLiteral("user information field is out of range: ") + QLatin1String(key));
        return static_cast<qint64>(std::trunc(d));
    }
    throw ApiFormatError(QStringLiteral("user information field is not a number: ") + QLatin1String(key));
}

std::optional<QString> textForm(const Json& user, const char* key)
{
    const Json* value = userInfoMember(user, key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return toQString(value->get<std::string>());
    return toQString(value->dump());
}

} // namespace

UserInfo UserInfo::fromUser(const Json& user)
{
    UserInfo info;
    info.email = textForm(user, "email").value_or(QString());
    info.uuid = textForm(user, "uuid");
    info.total = number(user, "total", "transfer_enable");
    info.expires = number(user, "expires", "expired_at");
    info.balance = number(user, "balance");
    info.planId = number(user, "plan_id");
    return info;
}
