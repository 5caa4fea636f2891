/*
 * Derives stable names for an egress scope from the account, the airport and the device. The three
 * keyed digests share one helper and differ by label, so the same value under the same device
 * gives unrelated account and airport scopes. Their results are then meant as the three inputs of
 * scopeId, which uses a plain hash with no key.
 */
#include "app/core/egress_scope.h"

#include "app/platform/crypto.h"
#include "app/runtime/app_error.h"

namespace EgressScope {

namespace {

// The core derives the same scopes from the same labels: a changed label orphans every journal.
constexpr char kAccountLabel[] = "tarnwell-egress-account-scope-v1";
constexpr char kAirportLabel[] = "tarnwell-egress-airport-scope-v1";
constexpr char kInstallationLabel[] = "tarnwell-egress-installation-scope-v1";
constexpr char kScopeIdLabel[] = "tarnwell-egress-scope-v1";

} // namespace

// Key and value are trimmed before both the empty test and the hashing, so " abc " and "abc" give
// the same digest and blanks alone throw.
QString keyedEgressDigest(const char* label, const QString& value, const QString& key)
{
    const QString trimmedKey = key.trimmed();
    const QString trimmedValue = value.trimmed();
    if (trimmedKey.isEmpty() || trimmedValue.isEmpty())
        throw ArgumentError(QStringLiteral("value"), QStringLiteral("scope cannot be empty"));
    // The NUL marks where the label ends; without it, "ab" with "c" and "a" with "bc" would be the
    // same message.
    const QByteArray message = QByteArray(label) + '\0' + trimmedValue.toUtf8();
    return Crypto::hex(Crypto::hmacSha256(trimmedKey.toUtf8(), message));
}

QString accountScope(const QString& accountHash, const QString& deviceId)
{
    return keyedEgressDigest(kAccountLabel, accountHash, deviceId);
}

QString airportScope(const QString& airportId, const QString& deviceId)
{
    return keyedEgressDigest(kAirportLabel, airportId, deviceId);
}

QString installationScope(const QString& deviceId)
{
    // The value is constant, so the device identifier alone decides this scope.
    return keyedEgressDigest(kInstallationLabel, QStringLiteral("self"), deviceId);
}

QString scopeId(const QString& accountScope, const QString& airportScope, const QString& installationScope)
{
    if (accountScope.isEmpty() || airportScope.isEmpty() || installationScope.isEmpty())
        throw ArgumentError(QStringLiteral("scope"), QStringLiteral("scope cannot be empty"));
    // The order of the three scopes is part of the identifier: swapping two different ones changes
    // the hash.
    const QByteArray message
        = QByteArray(kScopeIdLabel) + '\0' + accountScope.toUtf8() + '\0' + airportScope.toUtf8() + '\0' + installationScope.toUtf8();
    return QStringLiteral("sha256:") + Crypto::hex(Crypto::sha256(message));
}

} // namespace EgressScope
