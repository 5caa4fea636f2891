#include "app/storage/connection_history_entry.h"

#include "app/runtime/clock.h"

#include <cmath>

namespace {

bool absent(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// A member "turned into text": strings as they are, anything else in its JSON form.
std::optional<QString> connectionHistoryEntryTextOf(const Json& object, const char* key)
{
    if (absent(object, key))
        return std::nullopt;
    const Json& v = object.at(key);
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    return compactJsonText(v);
}

std::optional<double> numberOf(const Json& object, const char* key)
{
    if (absent(object, key))
        return std::nullopt;
    const Json& v = object.at(key);
    if (!v.is_number())
        throw HistoryRecordError(QStringLiteral("\"%1\" is not a number").arg(QLatin1String(key)));
    return v.get<double>();
}

std::optional<qint64> connectionHistoryEntryIntegerOf(const Json& object, const char* key)
{
    if (absent(object, key))
        return std::nullopt;
    const Json& v = object.at(key);
    if (v.is_number_integer())
        return qint64(v.get<std::int64_t>());
    const auto d = numberOf(object, key);
    if (!std::isfinite(*d) || std::fabs(*d) > 9.0e18)
        throw HistoryRecordError(QStringLiteral("\"%1\" is out of range").arg(QLatin1String(key)));
    return qint64(std::trunc(*d));
}

QDateTime parseDate(const std::optional<QString>& text)
{
    if (text) {
        QDateTime parsed = QDateTime::fromString(*text, Qt::ISODateWithMs);
        if (parsed.isValid())
            return parsed.toLocalTime();
    }
    return Clock::instance().wallNow().toLocalTime();
}

} // namespace

Json ConnectionHistoryEntry::toJson() const
{
    Json object = Json::object();
    object["date"] = endedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
    object["node"] = nodeName.toStdString();
    object["uploadMb"] = uploadMb;
    object["downloadMb"] = downloadMb;
    object["durationSeconds"] = durationSeconds;
    if (server)
        object["server"] = server->toStdString();
    if (port)
        object["port"] = *port;
    if (protocol)
        object["protocol"] = protocol->toStdString();
    if (network)
        object["network"] = network->toStdString();
    if (accessLog && !accessLog->isEmpty()) {
        Json list = Json::array();
        for (const Json& item : *accessLog)
            list.push_back(item);
        object["accessLog"] = list;
    }
    return object;
}

ConnectionHistoryEntry ConnectionHistoryEntry::fromJson(const Json& object)
{
    if (!object.is_object())
        throw HistoryRecordError(QStringLiteral("record is not an object"));
    ConnectionHistoryEntry entry;
    if (!absent(object, "accessLog")) {
        const Json& list = object.at("accessLog");
        if (!list.is_array())
            throw HistoryRecordError(QStringLiteral("\"accessLog\" is not a list"));
        QList<Json> items;
        for (const Json& item : list) {
            if (!item.is_object())
                throw HistoryRecordError(QStringLiteral("\"accessLog\" holds an element that is not an object"));
            items.append(item);
        }
        entry.accessLog = items;
    }
    entry.endedAt = parseDate(connectionHistoryEntryTextOf(object, "date"));
    entry.nodeName = connectionHistoryEntryTextOf(object, "node").value_or(QString());
    entry.uploadMb = numberOf(object, "uploadMb").value_or(0);
    entry.downloadMb = numberOf(object, "downloadMb").value_or(0);
    entry.durationSeconds = connectionHistoryEntryIntegerOf(object, "durationSeconds").value_or(0);
    entry.server = connectionHistoryEntryTextOf(object, "server");
    entry.port = connectionHistoryEntryIntegerOf(object, "port");
    entry.protocol = connectionHistoryEntryTextOf(object, "protocol");
    entry.network = connectionHistoryEntryTextOf(object, "network");
    return entry;
}
