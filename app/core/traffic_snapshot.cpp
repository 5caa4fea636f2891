#include "app/core/traffic_snapshot.h"

#include "app/core/core_errors.h"

#include <cmath>

namespace {

qint64 truncated(const Json& value, const char* what)
{
    if (value.is_number_integer())
        return value.is_number_unsigned() ? qint64(std::min<quint64>(value.get<quint64>(), quint64(INT64_MAX))) : value.get<qint64>();
    if (value.is_number_float() && std::isfinite(value.get<double>()))
        return qint64(std::trunc(value.get<double>()));
    throw CoreFormatError(QStringLiteral("TrafficSnapshot field ") + QString::fromLatin1(what) + QStringLiteral(" is not a number"));
}

qint64 numberOr(const Json& object, const char* key, qint64 fallback)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    return truncated(*it, key);
}

} // namespace

const TagTrafficCounters* TrafficSnapshot::counters(const QString& tag) const
{
    for (const auto& [name, value] : perTag)
        if (name == tag)
            return &value;
    return nullptr;
}

TrafficSnapshot TrafficSnapshot::parse(const QByteArray& text)
{
    const Json doc = parseJsonOrThrow(std::string_view(text.constData(), size_t(text.size())));
    if (!doc.is_object())
        throw CoreFormatError(QStringLiteral("TrafficSnapshot expected JSON object, got ") + QString::fromLatin1(doc.type_name()));
    TrafficSnapshot snapshot;
    snapshot.snapshotAtUnix = numberOr(doc, "snapshot_at_unix", 0);
    numberOr(doc, "total_upload_bytes", 0); // type-tested only
    numberOr(doc, "total_download_bytes", 0);
    const auto perTag = doc.find("per_tag");
    if (perTag == doc.end())
        return snapshot;
    if (!perTag->is_object())
        throw CoreFormatError(QStringLiteral("TrafficSnapshot per_tag is not an object"));
    for (const auto& item : perTag->items()) {
        if (!item.value().is_object())
            continue;
        snapshot.perTag.append({ toQString(item.key()),
            TagTrafficCounters { numberOr(item.value(), "upload_bytes", 0), numberOr(item.value(), "download_bytes", 0) } });
    }
    return snapshot;
}
