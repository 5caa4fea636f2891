#include "app/core/core_document_readers.h"

#include "app/runtime/json_readers.h"

#include <cmath>

namespace CoreDocument {

const Json* member(const Json& doc, const char* key)
{
    if (!doc.is_object())
        return nullptr;
    const auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

const Json* member(const std::optional<Json>& doc, const char* key)
{
    return doc ? member(*doc, key) : nullptr;
}

std::optional<QString> optionalText(const Json* value)
{
    const std::optional<std::string> text = jsonString(value);
    if (!text)
        return std::nullopt;
    const QString trimmed = toQString(*text).trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("null"))
        return std::nullopt;
    return trimmed;
}

std::optional<qint64> optionalInt(const Json* value)
{
    if (value && value->is_number_integer())
        return value->is_number_unsigned() ? qint64(value->get<quint64>()) : value->get<qint64>();
    if (value && value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d))
            return std::nullopt;
        return qint64(std::trunc(d));
    }
    const std::optional<QString> text = optionalText(value);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 parsed = text->toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(parsed) : std::nullopt;
}

std::optional<Json> copyJsonMap(const Json* value)
{
    if (!value || !value->is_object())
        return std::nullopt;
    return *value;
}

std::optional<QString> tunDataPlaneProblem(const std::optional<Json>& status)
{
    const Json* plane = member(status, "tun_data_plane");
    if (!plane || !plane->is_object())
        return std::nullopt;
    const Json* schema = member(*plane, "schema_version");
    if (!schema || !schema->is_number_integer() || schema->get<qint64>() != 1)
        return std::nullopt;
    const Json* state = member(*plane, "state");
    if (!state || !state->is_string())
        return std::nullopt;
    if (*state == "inactive")
        return QStringLiteral("Core has no active TUN data plane");
    if (*state == "failed") {
        const Json* error = member(*plane, "error");
        if (error && error->is_string() && !error->get<std::string>().empty())
            return toQString(error->get<std::string>());
        return QStringLiteral("Core TUN data-plane task exited unexpectedly");
    }
    return std::nullopt;
}

} // namespace CoreDocument
