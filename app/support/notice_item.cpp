/*
 * Turns the service's notices into NoticeItem values and carries them to and from the cache.
 * normalizeNoticeList reduces each element to five keys, and NoticeItem::fromJson reads one such
 * map, passing its times through parseNoticeTime. The cache has its own pair, toCacheJson and
 * fromCacheJson, since its times are milliseconds while the service sends seconds or text. The two
 * kinds of map must not be swapped: 1700000000000 is a valid cached time, but parseNoticeTime
 * refuses it as too large.
 */
#include "app/support/notice_item.h"

namespace {

constexpr qint64 kLatestSeconds = 253402300799;

std::optional<QDateTime> fromSeconds(qint64 seconds)
{
    // parseNoticeTime limits the seconds to kLatestSeconds before calling, so the product stays
    // near 2.5e14 and cannot overflow qint64.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(seconds * 1000).toLocalTime();
    if (!t.isValid())
        return std::nullopt;
    return t;
}

QString noticeItemTextOf(const Json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null())
        return QString();
    if (it->is_string())
        return toQString(it->get<std::string>());
    return toQString(it->dump());
}

Json valueOr(const Json& item, const char* key, const char* fallback)
{
    const auto it = item.find(key);
    // A null under the first key counts as missing: "created_at" null with "createdAt" 5 gives 5.
    if (it != item.end() && !it->is_null())
        return *it;
    const auto other = item.find(fallback);
    return other != item.end() ? *other : Json(nullptr);
}

Json timeForCache(const std::optional<QDateTime>& t)
{
    // Milliseconds since the epoch do not depend on the time zone, so an item cached in one zone
    // is the same instant when read in another.
    return t ? Json(t->toMSecsSinceEpoch()) : Json(nullptr);
}

std::optional<QDateTime> timeFromCache(const Json& map, const char* key)
{
    const auto it = map.find(key);
    // The null that timeForCache writes for a missing time is not an integer, so it comes back as
    // no time.
    if (it == map.end() || !it->is_number_integer())
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(it->get<qint64>()).toLocalTime();
}

} // namespace

std::optional<QDateTime> parseNoticeTime(const Json& value)
{
    if (value.is_number_integer()) {
        // Compared as unsigned first, because a value beyond the qint64 range would change on
        // conversion: 18446744073709551615 would read as -1.
        if (value.is_number_unsigned() && value.get<quint64>() > quint64(kLatestSeconds))
            return std::nullopt;
        const qint64 v = value.get<qint64>();
        if (v < 1 || v > kLatestSeconds)
            return std::nullopt;
        return fromSeconds(v);
    }
    if (!value.is_string())
        return std::nullopt;
    const QString text = toQString(value.get<std::string>());
    if (text.isEmpty())
        return std::nullopt;
    const QDateTime iso = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A text with an offset or "Z" is converted to local time; one without is already taken as
    // local. "1700000000" has no ISO date shape and goes on to the decimal reading.
    if (iso.isValid())
        return iso.toLocalTime();
    bool ok = false;
    const qint64 v = text.toLongLong(&ok, 10);
    if (!ok || v < 1 || v >= kLatestSeconds)
        return std::nullopt;
    return fromSeconds(v);
}

QString formatNoticeDate(const std::optional<QDateTime>& createdAt)
{
    if (!createdAt)
        return QString();
    // The date is the local one, as parsing and the cache both yield local times. 3 January 2024
    // gives "2024-01-03".
    const QDate d = createdAt->date();
    return QString::number(d.year()) + QLatin1Char('-') + QStringLiteral("%1").arg(d.month(), 2, 10, QLatin1Char('0')) + QLatin1Char('-')
        + QStringLiteral("%1").arg(d.day(), 2, 10, QLatin1Char('0'));
}

Json normalizeNoticeList(const Json& reply)
{
    Json out = Json::array();
    if (!reply.is_object())
        return out;
    const auto items = reply.find("items");
    if (items == reply.end() || !items->is_array())
        return out;
    for (const Json& item : *items) {
        if (!item.is_object())
            continue;
        // Built anew, so other keys of the element are dropped, and a missing one is stored as
        // null to keep all five present.
        Json map = Json::object();
        map["id"] = item.contains("id") ? item["id"] : Json(nullptr);
        map["title"] = item.contains("title") ? item["title"] : Json(nullptr);
        map["content"] = item.contains("content") ? item["content"] : Json(nullptr);
        map["created_at"] = valueOr(item, "created_at", "createdAt");
        map["updated_at"] = valueOr(item, "updated_at", "updatedAt");
        out.push_back(std::move(map));
    }
    return out;
}

NoticeItem NoticeItem::fromJson(const Json& map)
{
    NoticeItem item;
    const auto id = map.find("id");
    // A missing or null id leaves the default 0, so several such notices would share that id.
    if (id != map.end() && !id->is_null()) {
        // NoticeStore::fetchNotices does not catch this, so one such id fails the whole fetch. An
        // unreadable time, by contrast, only leaves the item without that time.
        if (!id->is_number_integer())
            throw NoticeFormatError(QStringLiteral("a notice id is not an integer"));
        item.id = id->get<qint64>();
    }
    item.title = noticeItemTextOf(map, "title");
    item.content = noticeItemTextOf(map, "content");
    item.createdAt = parseNoticeTime(map.value("created_at", Json(nullptr)));
    item.updatedAt = parseNoticeTime(map.value("updated_at", Json(nullptr)));
    return item;
}

Json NoticeItem::toCacheJson() const
{
    Json map = Json::object();
    map["id"] = id;
    map["title"] = toJson(title);
    map["content"] = toJson(content);
    map["created_at"] = timeForCache(createdAt);
    map["updated_at"] = timeForCache(updatedAt);
    return map;
}

NoticeItem NoticeItem::fromCacheJson(const Json& map)
{
    NoticeItem item;
    // The default 0 applies only when the key is missing; toCacheJson writes an integer here.
    item.id = map.value("id", qint64(0));
    item.title = noticeItemTextOf(map, "title");
    item.content = noticeItemTextOf(map, "content");
    item.createdAt = timeFromCache(map, "created_at");
    item.updatedAt = timeFromCache(map, "updated_at");
    return item;
}
