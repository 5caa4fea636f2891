#include "app/startup/window_geometry_channel.h"

#include "app/platform/desktop_channels.h"
#include "app/runtime/spawn.h"

namespace {

std::optional<double> number(const QVariantMap& map, const char* key)
{
    const QVariant v = map.value(QString::fromLatin1(key));
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::LongLong:
        return v.toDouble();
    default:
        return std::nullopt;
    }
}

bool isTrue(const QVariantMap& map, const char* key)
{
    const QVariant v = map.value(QString::fromLatin1(key));
    return v.typeId() == QMetaType::Bool && v.toBool();
}

std::optional<WindowRect> rectFrom(const QVariant& value)
{
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = value.toMap();
    const auto x = number(map, "x"), y = number(map, "y"), w = number(map, "width"), h = number(map, "height");
    if (!x || !y || !w || !h)
        return std::nullopt;
    const WindowRect rect { *x, *y, *x + *w, *y + *h };
    if (!isFiniteRect(rect))
        return std::nullopt;
    return rect;
}

template <typename T, typename Decode> QCoro::Task<T> decoded(Future<QVariant> reply, Decode decode)
{
    co_return decode(co_await reply);
}

} // namespace

WindowGeometryChannel::WindowGeometryChannel(BinaryMessenger& messenger)
    : m_channel(kWindowGeometryChannel, messenger)
{
}

std::optional<WindowBoundsSnapshot> WindowGeometryChannel::snapshotFromReply(const QVariant& reply)
{
    const auto rect = rectFrom(reply);
    if (!rect)
        return std::nullopt;
    const QVariantMap map = reply.toMap();
    return WindowBoundsSnapshot { *rect, isTrue(map, "minimized"), isTrue(map, "visible") };
}

std::vector<DisplayWorkArea> WindowGeometryChannel::workAreasFromReply(const QVariant& reply)
{
    std::vector<DisplayWorkArea> areas;
    if (reply.typeId() != QMetaType::QVariantList)
        return areas;
    for (const QVariant& entry : reply.toList()) {
        if (const auto rect = rectFrom(entry))
            areas.push_back({ *rect, isTrue(entry.toMap(), "primary") });
    }
    return areas;
}

Future<std::optional<WindowBoundsSnapshot>> WindowGeometryChannel::getPhysicalWindowBounds() const
{
    return toFuture(decoded<std::optional<WindowBoundsSnapshot>>(
        m_channel.invokeMethod(QStringLiteral("getPhysicalWindowBounds")), &WindowGeometryChannel::snapshotFromReply));
}

Future<std::vector<DisplayWorkArea>> WindowGeometryChannel::getPhysicalDisplayWorkAreas() const
{
    return toFuture(decoded<std::vector<DisplayWorkArea>>(
        m_channel.invokeMethod(QStringLiteral("getPhysicalDisplayWorkAreas")), &WindowGeometryChannel::workAreasFromReply));
}

Future<bool> WindowGeometryChannel::setPhysicalWindowBounds(const WindowRect& rect) const
{
    if (!isFiniteRect(rect))
        throw ArgumentError(QStringLiteral("bounds"), QStringLiteral("must be a finite rectangle"));
    const QVariantMap arguments {
        { QStringLiteral("x"), rect.left },
        { QStringLiteral("y"), rect.top },
        { QStringLiteral("width"), rect.width() },
        { QStringLiteral("height"), rect.height() },
    };
    return toFuture(decoded<bool>(m_channel.invokeMethod(QStringLiteral("setPhysicalWindowBounds"), arguments),
        [](const QVariant& reply) { return !(reply.typeId() == QMetaType::Bool && !reply.toBool()); }));
}
