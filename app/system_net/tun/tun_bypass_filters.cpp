#include "app/system_net/tun/tun_bypass_filters.h"

#include "app/log/secure_logger.h"

#include <QHostAddress>
#include <QUrl>

#include <algorithm>

namespace TunBypassFilters {

namespace {

struct Range {
    quint32 network;
    int length;
};

constexpr Range kPrivateRanges[] = {
    { 0x0A000000u, 8 },
    { 0xAC100000u, 12 },
    { 0xC0A80000u, 16 },
    { 0xA9FE0000u, 16 },
    { 0x64400000u, 10 },
};

std::optional<quint32> parseIpv4(const QString& text)
{
    // QHostAddress accepts shortened forms ("10.1"); the bypass list wants four parts.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 value = 0;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3
            || !std::all_of(part.cbegin(), part.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
            return std::nullopt;
        const uint octet = part.toUInt();
        if (octet > 255)
            return std::nullopt;
        value = (value << 8) | octet;
    }
    return value;
}

bool isIpv6(const QString& text)
{
    QHostAddress address;
    return text.contains(QLatin1Char(':')) && address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool isDecimal(const QString& text)
{
    return !text.isEmpty()
        && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

} // namespace

QString stripAddressBrackets(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.size() >= 2 && trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']')))
        return trimmed.mid(1, trimmed.size() - 2);
    return trimmed;
}

bool isFakeIpAddress(const QString& text)
{
    const auto value = parseIpv4(text.trimmed());
    return value && (*value >> 24) == 198 && (((*value >> 16) & 0xFF) == 18 || ((*value >> 16) & 0xFF) == 19);
}

bool isIpOrCidr(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    const qsizetype slashes = trimmed.count(QLatin1Char('/'));
    if (slashes == 0) {
        const QString address = stripAddressBrackets(trimmed);
        return parseIpv4(address).has_value() || isIpv6(address);
    }
    if (slashes != 1)
        return false;
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    const QString address = stripAddressBrackets(trimmed.left(slash));
    const QString prefix = trimmed.mid(slash + 1);
    if (address.isEmpty() || !isDecimal(prefix))
        return false;
    const int length = prefix.size() > 3 ? 1000 : prefix.toInt();
    if (parseIpv4(address))
        return length <= 32;
    return isIpv6(address) && length <= 128;
}

bool isCoveredByPrivateBypass(const QString& text)
{
    const QString trimmed = text.trimmed();
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    const auto address = parseIpv4(stripAddressBrackets(slash < 0 ? trimmed : trimmed.left(slash)));
    if (!address)
        return false;
    int length = 32;
    if (slash >= 0) {
        const QString prefix = trimmed.mid(slash + 1);
        if (!isDecimal(prefix) || prefix.size() > 3)
            return false;
        length = prefix.toInt();
        if (length > 32)
            return false;
    }
    for (const Range& range : kPrivateRanges) {
        const quint32 mask = range.length == 0 ? 0 : ~0u << (32 - range.length);
        if (length >= range.length && (*address & mask) == range.network)
            return true;
    }
    return false;
}

QString listText(const QStringList& items)
{
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString setText(const QStringList& items)
{
    return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
}

QStringList partitionBypassEntries(const QStringList& entries, const QString& label)
{
    QStringList kept, fake, other;
    for (const QString& entry : entries) {
        const QString trimmed = entry.trimmed();
        if (trimmed.isEmpty())
            continue;
        QStringList& into = isFakeIpAddress(trimmed) ? fake : (isIpOrCidr(trimmed) ? kept : other);
        if (!into.contains(trimmed))
            into << trimmed;
    }
    if (!fake.isEmpty())
        appLog(QStringLiteral("[KilnCore] Dropped fake-IP bypass entries from ") + label + QStringLiteral(": ") + listText(fake)
            + QStringLiteral(" (range=198.18.0.0/15)"));
    if (!other.isEmpty())
        appLog(QStringLiteral("[KilnCore] Dropped non-address bypass entries from ") + label + QStringLiteral(": ") + listText(other));
    return kept;
}

QStringList filterBypassIps(const QStringList& entries, const QString& label)
{
    QStringList result, privateOnes;
    for (const QString& entry : partitionBypassEntries(entries, label)) {
        if (isCoveredByPrivateBypass(entry))
            privateOnes << entry;
        else if (parseIpv4(entry))
            result << entry;
    }
    if (!privateOnes.isEmpty())
        appLog(QStringLiteral("[KilnCore] Dropped private-range bypass entries from ") + label + QStringLiteral(": ")
            + listText(privateOnes) + QStringLiteral(" (covered by the session private CIDR bypass)"));
    return result;
}

QString hostOfEndpoint(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {};
    const QUrl url(trimmed);
    if (url.isValid() && !url.host().isEmpty())
        return url.host();
    const qsizetype slash = trimmed.indexOf(QLatin1Char('/'));
    return slash < 0 ? trimmed : trimmed.left(slash);
}

std::optional<QString> dnsServerAddress(const QString& entry)
{
    const QString trimmed = entry.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QString bare = stripAddressBrackets(trimmed);
    if (parseIpv4(bare) || isIpv6(bare))
        return bare;
    const QUrl url(trimmed.contains(QStringLiteral("://")) ? trimmed : QStringLiteral("dns://") + trimmed);
    if (!url.isValid())
        return std::nullopt;
    const QString host = stripAddressBrackets(url.host());
    if (parseIpv4(host) || isIpv6(host))
        return host;
    return std::nullopt;
}

} // namespace TunBypassFilters
