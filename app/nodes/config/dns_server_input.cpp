/*
 * Turns the raw texts of the DNS fields into a list of entries and finds the first that is not a
 * bare IP address. Trimming has to come before the check, because the address patterns match no
 * spaces.
 */
#include "app/nodes/config/dns_server_input.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

bool isIpv4Literal(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3}$"));
    return pattern.match(text).hasMatch();
}

bool isIpv6Literal(const QString& text)
{
    // QHostAddress alone also takes zones ("%eth0") and IPv4 forms; the character check
    // keeps the entry a bare IPv6 address.
    static const QRegularExpression chars(QStringLiteral("^[0-9a-fA-F:.]+$"));
    if (!text.contains(QLatin1Char(':')) || !chars.match(text).hasMatch())
        return false;
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
}

} // namespace

bool isDnsServerAddress(const QString& text)
{
    return isIpv4Literal(text) || isIpv6Literal(text);
}

QStringList cleanDnsServerEntries(const QStringList& fields)
{
    QStringList entries;
    for (const QString& field : fields) {
        const QString trimmed = field.trimmed();
        if (!trimmed.isEmpty())
            entries.append(trimmed);
    }
    return entries;
}

std::optional<QString> firstInvalidDnsServer(const QStringList& entries)
{
    for (const QString& entry : entries) {
        if (!isDnsServerAddress(entry))
            return entry;
    }
    // An empty list ends here too, so having no entries counts as valid.
    return std::nullopt;
}
