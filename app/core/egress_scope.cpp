#include "app/core/egress_scope.h"

#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"

namespace EgressScope {

namespace {

// Versioned labels of our own: a new derivation gets a new label, never a changed one.
constexpr char kAccountLabel[] = "velmora.egress.account-scope.v1";
constexpr char kAirportLabel[] = "velmora.egress.airport-scope.v1";
constexpr char kInstallationLabel[] = "velmora.egress.installation-scope.v1";
constexpr char kScopeIdLabel[] = "velmora.egress.scope-id.v1";

QString keyed(const char* label, const QString& value, const QString& key)
{
    if (key.isEmpty() || value.isEmpty())
        throw ArgumentError(QStringLiteral("scope"), QStringLiteral("scope cannot be empty"));
    const QByteArray message = QByteArray(label) + '\0' + value.toUtf8();
    return Crypto::hex(Crypto::hmacSha256(key.toUtf8(), message));
}

} // namespace

QString accountScope(const QString& accountHash, const QString& deviceId)
{
    return keyed(kAccountLabel, accountHash, deviceId);
}

QString airportScope(const QString& airportId, const QString& deviceId)
{
    return keyed(kAirportLabel, airportId, deviceId);
}

QString installationScope(const QString& deviceId)
{
    return keyed(kInstallationLabel, deviceId, deviceId);
}

QString scopeId(const QString& accountScope, const QString& airportScope, const QString& installationScope)
{
    if (accountScope.isEmpty() || airportScope.isEmpty() || installationScope.isEmpty())
        throw ArgumentError(QStringLiteral("scope"), QStringLiteral("scope cannot be empty"));
    const QByteArray message
        = QByteArray(kScopeIdLabel) + '\0' + accountScope.toUtf8() + '\0' + airportScope.toUtf8() + '\0' + installationScope.toUtf8();
    return QStringLiteral("sha256:") + Crypto::hex(Crypto::sha256(message));
}

} // namespace EgressScope
