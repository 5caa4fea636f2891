#include "app/connection/probe_result.h"

#include <QStringList>

#include <cmath>

namespace {

std::optional<qint64> lenientInt(const Json& value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return static_cast<qint64>(value.get<double>());
    if (value.is_string()) {
        bool ok = false;
        const qint64 parsed = toQString(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

bool lenientTrue(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_string())
        return toQString(value.get<std::string>()).trimmed().toLower() == QLatin1String("true");
    if (value.is_number())
        return value.get<double>() != 0;
    return false;
}

std::optional<QString> probeResultTextOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return toQString(it->get<std::string>());
    return toQString(it->dump());
}

} // namespace

ProbeResult ProbeResult::inconclusiveResult()
{
    ProbeResult r;
    r.inconclusive = true;
    r.failureKind = QStringLiteral("probe_inconclusive");
    return r;
}

ProbeResult ProbeResult::parse(const std::optional<Json>& reply)
{
    if (!reply)
        return inconclusiveResult();
    Json value = *reply;
    if (value.is_string()) {
        const std::optional<Json> decoded = parseJson(value.get<std::string>());
        if (!decoded)
            return inconclusiveResult();
        value = *decoded;
    }
    if (!value.is_object())
        return inconclusiveResult();
    const auto okIt = value.find("ok");
    if (okIt == value.end() || !okIt->is_boolean())
        return inconclusiveResult();
    const bool ok = okIt->get<bool>();
    const auto returnedIt = value.find("returned_ms");
    const std::optional<qint64> returned = returnedIt != value.end() ? lenientInt(*returnedIt) : std::nullopt;
    if (ok && returned && *returned >= 0) {
        ProbeResult r;
        r.ok = true;
        r.returnedMs = returned;
        return r;
    }
    ProbeResult r;
    r.returnedMs = returned;
    r.failureKind = probeResultTextOf(value, "failure_kind");
    const bool hasStage = value.contains("failure_stage");
    const std::optional<QString> error = probeResultTextOf(value, "error");
    if (!ok && !hasStage && error && !error->trimmed().isEmpty() && (!r.failureKind || *r.failureKind == QLatin1String("unknown"))) {
        r.failureKind = QStringLiteral("config");
        r.failureStage = QStringLiteral("build");
        return r;
    }
    const auto degraded = value.find("degraded");
    r.inconclusive = (degraded != value.end() && lenientTrue(*degraded)) || r.failureKind == QStringLiteral("target_unreachable");
    if (const std::optional<QString> stage = probeResultTextOf(value, "failure_stage"); stage && !stage->trimmed().isEmpty())
        r.failureStage = stage->trimmed();
    return r;
}

bool ProbeResult::isInconclusive() const
{
    if (ok)
        return false;
    if (inconclusive)
        return true;
    if (failureStage) {
        static const QStringList counted { QStringLiteral("build"), QStringLiteral("dial"), QStringLiteral("tls_handshake"),
            QStringLiteral("proxy_connect"), QStringLiteral("tunnel_closed") };
        return !counted.contains(*failureStage);
    }
    return false;
}
