#include "app/plans/account_subscription.h"

#include "app/api/api_errors.h"
#include "app/runtime/clock.h"
#include "app/runtime/json_readers.h"

#include <cmath>
#include <limits>

namespace {

// A number with its fraction dropped; ApiFormatError for a value of another type.
qint64 truncatedNumber(const Json& value, const char* key)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            throw ApiFormatError(QStringLiteral("%1 is out of range").arg(QLatin1String(key)));
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
            throw ApiFormatError(QStringLiteral("%1 is out of range").arg(QLatin1String(key)));
        return static_cast<qint64>(d);
    }
    throw ApiFormatError(QStringLiteral("%1 is not a number").arg(QLatin1String(key)));
}

// The first of the keys that is present (not null), read strictly; 0 when none is.
qint64 numberOf(const Json& info, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        if (const Json* v = jsonEntry(info, key))
            return truncatedNumber(*v, key);
    return 0;
}

std::optional<QString> textOf(const Json& info, const char* key)
{
    if (const Json* v = jsonEntry(info, key))
        return toQString(jsonTextForm(*v));
    return std::nullopt;
}

std::optional<QString> encoded(const Json& value)
{
    try {
        return compactJsonText(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const Json* accountSubscriptionFirstPresent(const Json& reply, std::initializer_list<const char*> keys)
{
    for (const char* key : keys)
        if (const Json* v = jsonEntry(reply, key))
            return v;
    return nullptr;
}

std::optional<QString> mirelOf(const Json& reply)
{
    const Json* v = accountSubscriptionFirstPresent(reply, { "mirel", "mirel_config", "mirel_config_json" });
    if (!v)
        return std::nullopt;
    if (v->is_string()) {
        const QString text = toQString(v->get<std::string>()).trimmed();
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    return encoded(*v);
}

// The HTTP/2 and TLS hello profiles' rule: "{}" and an empty map count as none.
std::optional<QString> profileOf(const Json& reply, std::initializer_list<const char*> keys)
{
    const Json* v = accountSubscriptionFirstPresent(reply, keys);
    if (!v)
        return std::nullopt;
    if (v->is_string()) {
        const QString text = toQString(v->get<std::string>()).trimmed();
        if (text.isEmpty() || text == QStringLiteral("{}"))
            return std::nullopt;
        return text;
    }
    if (v->is_object() && v->empty())
        return std::nullopt;
    return encoded(*v);
}

} // namespace

bool AccountSubscription::isActive() const
{
    return isActive(Clock::instance().wallNowMs());
}

std::optional<SubscriptionAccessReason> AccountSubscription::accessRefusal(qint64 nowMs) const
{
    if (isExpired(nowMs))
        return SubscriptionAccessReason::expired;
    if (isQuotaExhausted())
        return SubscriptionAccessReason::quotaExceeded;
    return std::nullopt;
}

AccountSubscription AccountSubscription::fromInfo(const Json& info, const Metadata& metadata)
{
    if (!info.is_object())
        throw ApiFormatError(QStringLiteral("user.info is not an object"));
    AccountSubscription s;
    s.planId = numberOf(info, { "plan_id" });
    s.expiresAt = numberOf(info, { "expires", "expired_at" });
    s.upload = numberOf(info, { "upload", "u" });
    s.download = numberOf(info, { "download", "d" });
    s.total = numberOf(info, { "total", "transfer_enable" });
    s.email = textOf(info, "email").value_or(QString());
    s.planName = textOf(info, "plan");
    if (!s.planName)
        s.planName = textOf(info, "plan_name");
    s.mirelConfig = metadata.mirelConfig;
    s.entitlementGeneration = metadata.entitlementGeneration;
    s.h2Profiles = metadata.h2Profiles;
    s.tlsClientHelloSpecs = metadata.tlsClientHelloSpecs;
    return s;
}

AccountSubscription::Metadata AccountSubscription::readMetadata(const Json& reply)
{
    if (!reply.is_object())
        throw ApiFormatError(QStringLiteral("user.sub reply is not an object"));
    Metadata m;
    m.mirelConfig = mirelOf(reply);
    m.h2Profiles = profileOf(reply, { "h2_profiles", "h2Profiles" });
    m.tlsClientHelloSpecs = profileOf(reply, { "tls_clienthello_specs", "tlsClientHelloSpecs" });
    if (const Json* g = jsonEntry(reply, "entitlement_generation"); g && g->is_number_integer()) {
        if (g->is_number_unsigned() ? g->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()) : g->get<qint64>() >= 0)
            m.entitlementGeneration = g->get<qint64>();
    }
    return m;
}
