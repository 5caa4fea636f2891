/*
 * Reads one listener entry from JSON and formats it for display. A missing or mistyped field makes
 * the whole entry none instead of throwing, so no half-filled listener comes out.
 */
#include "app/core/inbound_listener.h"

std::optional<InboundListener> InboundListener::fromJson(const Json& value)
{
    if (!value.is_object())
        return std::nullopt;
    // Gives a pointer into value, or null when the key is absent or not a string, so one test
    // below covers both.
    auto text = [&value](const char* key) -> const Json* {
        const auto it = value.find(key);
        return it != value.end() && it->is_string() ? &*it : nullptr;
    };
    const Json* tag = text("tag");
    const Json* protocol = text("protocol");
    const Json* addr = text("addr");
    const Json* security = text("security");
    const auto port = value.find("port");
    const auto udp = value.find("udp");
    if (!tag || !protocol || !addr || !security || port == value.end() || !port->is_number_integer() || udp == value.end()
        || !udp->is_boolean())
        return std::nullopt;
    // A huge unsigned port is capped at 1048576 before narrowing. That is still above 65535, so
    // 18446744073709551615 is refused by the range test and never wraps.
    const qint64 number = port->is_number_unsigned() ? qint64(std::min<quint64>(port->get<quint64>(), 1u << 20)) : port->get<qint64>();
    if (number < 1 || number > 65535)
        return std::nullopt;
    return InboundListener { toQString(tag->get<std::string>()), toQString(protocol->get<std::string>()),
        toQString(addr->get<std::string>()), int(number), udp->get<bool>(), toQString(security->get<std::string>()) };
}

QString InboundListener::toString() const
{
    return QStringLiteral("InboundListener(tag=") + tag + QStringLiteral(", protocol=") + protocol + QStringLiteral(", ") + addr
        + QLatin1Char(':') + QString::number(port) + QStringLiteral(", udp=") + (udp ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(", security=") + security + QLatin1Char(')');
}

QString InboundListener::shortForm() const
{
    return tag + QLatin1Char('@') + addr + QLatin1Char(':') + QString::number(port) + QLatin1Char('(') + protocol + QLatin1Char(')');
}
