#include "app/egress/own_sources/user_subscription.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <limits>

namespace {

qint64 floorDiv(qint64 value, qint64 by)
{
    const qint64 q = value / by;
    return (value % by != 0 && (value < 0) != (by < 0)) ? q - 1 : q;
}

// Why a value cannot be read under key, without the value itself.
QString wrongType(const char* key, const char* expected, const Json& value)
{
    return QLatin1Char('"') + QLatin1String(key) + QStringLiteral("\" is not ") + QLatin1String(expected) + QStringLiteral(" (")
        + jsonValueTypeName(value) + QLatin1Char(')');
}

// A key that must hold a string.
std::optional<QString> requiredString(const Json& object, const char* key, QString* error)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        if (error)
            *error = wrongType(key, "a String", it == object.end() ? Json() : *it);
        return std::nullopt;
    }
    return toQString(it->get<std::string>());
}

// A key that may hold a string, null or nothing; false when it holds anything else.
bool optionalString(const Json& object, const char* key, std::optional<QString>& out, QString* error)
{
    out.reset();
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    if (!it->is_string()) {
        if (error)
            *error = wrongType(key, "a String", *it);
        return false;
    }
    out = toQString(it->get<std::string>());
    return true;
}

} // namespace

QString jsonValueTypeName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object:
        return QStringLiteral("Map");
    case Json::value_t::array:
        return QStringLiteral("List");
    case Json::value_t::string:
        return QStringLiteral("String");
    case Json::value_t::boolean:
        return QStringLiteral("bool");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QStringLiteral("int");
    case Json::value_t::number_float:
        return QStringLiteral("double");
    case Json::value_t::null:
        return QStringLiteral("Null");
    default:
        return QStringLiteral("Object");
    }
}

QString formatLocalDateTimeMicros(qint64 microsSinceEpoch)
{
    const qint64 ms = floorDiv(microsSinceEpoch, 1000);
    const int micros = int(microsSinceEpoch - ms * 1000);
    QString text = QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    if (micros != 0)
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return text;
}

std::optional<qint64> parseIsoDateTimeMicros(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
                                                           R"((?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
                                                           R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
    const qint64 subSecond = fraction.toLongLong();

    qint64 ms = 0;
    if (m.captured(8).isEmpty()) {
        const QDateTime local(date, time, Qt::LocalTime);
        if (!local.isValid())
            return std::nullopt;
        ms = local.toMSecsSinceEpoch();
    } else {
        const QDateTime utc(date, time, QTimeZone::utc());
        if (!utc.isValid())
            return std::nullopt;
        ms = utc.toMSecsSinceEpoch();
        if (!m.captured(9).isEmpty()) {
            const int offsetHours = m.captured(10).toInt();
            const int offsetMinutes = m.captured(11).isEmpty() ? 0 : m.captured(11).toInt();
            if (offsetHours > 23 || offsetMinutes > 59)
                return std::nullopt;
            const qint64 offsetMs = (qint64(offsetHours) * 60 + offsetMinutes) * 60 * 1000;
            ms += m.captured(9) == QLatin1String("+") ? -offsetMs : offsetMs;
        }
    }
    return ms * 1000 + subSecond;
}

Json UserSubscription::toJson() const
{
    Json out = Json::object();
    out["id"] = ::toJson(id);
    out["url"] = ::toJson(url);
    out["name"] = ::toJson(name);
    out["addedAt"] = ::toJson(formatLocalDateTimeMicros(addedAtMicros));
    out["lastUpdatedAt"] = lastUpdatedAtMicros ? ::toJson(formatLocalDateTimeMicros(*lastUpdatedAtMicros)) : Json();
    out["nodeCount"] = nodeCount;
    if (chainExitNodeKey)
        out["chainExitNodeKey"] = ::toJson(*chainExitNodeKey);
    if (chainExitNodeName)
        out["chainExitNodeName"] = ::toJson(*chainExitNodeName);
    return out;
}

std::optional<UserSubscription> UserSubscription::fromJson(const Json& object, QString* error)
{
    if (!object.is_object()) {
        if (error)
            *error = QStringLiteral("not a Map (") + jsonValueTypeName(object) + QLatin1Char(')');
        return std::nullopt;
    }
    UserSubscription entry;
    const std::optional<QString> id = requiredString(object, "id", error);
    if (!id)
        return std::nullopt;
    const std::optional<QString> url = requiredString(object, "url", error);
    if (!url)
        return std::nullopt;
    const std::optional<QString> addedAt = requiredString(object, "addedAt", error);
    if (!addedAt)
        return std::nullopt;
    const std::optional<qint64> added = parseIsoDateTimeMicros(*addedAt);
    if (!added) {
        if (error)
            *error = QStringLiteral("\"addedAt\" is not an ISO-8601 date-time");
        return std::nullopt;
    }
    entry.id = *id;
    entry.url = *url;
    entry.addedAtMicros = *added;

    std::optional<QString> name;
    if (!optionalString(object, "name", name, error))
        return std::nullopt;
    entry.name = name.value_or(QString());

    std::optional<QString> lastUpdated;
    if (!optionalString(object, "lastUpdatedAt", lastUpdated, error))
        return std::nullopt;
    if (lastUpdated) {
        entry.lastUpdatedAtMicros = parseIsoDateTimeMicros(*lastUpdated);
        if (!entry.lastUpdatedAtMicros) {
            if (error)
                *error = QStringLiteral("\"lastUpdatedAt\" is not an ISO-8601 date-time");
            return std::nullopt;
        }
    }

    const auto count = object.find("nodeCount");
    if (count != object.end() && !count->is_null()) {
        const bool fits = count->is_number_integer()
            && (!count->is_number_unsigned() || count->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()));
        if (!fits) {
            if (error)
                *error = wrongType("nodeCount", "an int", *count);
            return std::nullopt;
        }
        entry.nodeCount = count->get<qint64>();
    }

    if (!optionalString(object, "chainExitNodeKey", entry.chainExitNodeKey, error))
        return std::nullopt;
    if (!optionalString(object, "chainExitNodeName", entry.chainExitNodeName, error))
        return std::nullopt;
    return entry;
}

QString encodeUserSubscriptions(const QList<UserSubscription>& list)
{
    Json array = Json::array();
    for (const UserSubscription& entry : list)
        array.push_back(entry.toJson());
    return compactJsonText(array);
}
