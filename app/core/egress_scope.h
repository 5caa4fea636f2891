#pragma once

// The digests that name a transactional egress scope. Each scope is a lower-case hex
// HMAC-SHA256 keyed by the device identifier over a fixed label and the value joined by a
// NUL; the scope identifier is "sha256:" and the hex SHA-256 of a fixed label and the three
// scopes joined by NULs. Throws ArgumentError "scope cannot be empty" for an empty key or value.

#include <QString>

namespace EgressScope {

QString accountScope(const QString& accountHash, const QString& deviceId);
QString airportScope(const QString& airportId, const QString& deviceId);
QString installationScope(const QString& deviceId);
// HMAC-SHA256 keyed by the trimmed key over label, NUL and the trimmed value, lower-case hex.
QString keyedEgressDigest(const char* label, const QString& value, const QString& key);
QString scopeId(const QString& accountScope, const QString& airportScope, const QString& installationScope);

} // namespace EgressScope
