#pragma once

// The rules that turn addresses from many sources into the TUN bypass list the core gets:
// only IPv4 addresses, no fake-IP range, nothing the session's private-range bypass covers
// already, each once, in order.

#include <QString>
#include <QStringList>

#include <optional>

namespace TunBypassFilters {

// Trimmed; "[x]" loses its brackets.
QString stripAddressBrackets(const QString& text);
// An IPv4 address in 198.18.0.0/15.
bool isFakeIpAddress(const QString& text);
// An IPv4 or IPv6 address, or a CIDR range of either family.
bool isIpOrCidr(const QString& text);
// An IPv4 address or range inside 10/8, 172.16/12, 192.168/16, 169.254/16 or 100.64/10.
bool isCoveredByPrivateBypass(const QString& text);

// Trimmed, empty ones skipped, repeats dropped (first kept): the addresses and ranges; the
// fake-IP and non-address entries are logged with the label and dropped.
QStringList partitionBypassEntries(const QStringList& entries, const QString& label);
// partitionBypassEntries, then without private-range entries (logged) and without anything
// that is not an IPv4 address (silently): what the core gets.
QStringList filterBypassIps(const QStringList& entries, const QString& label);

// The host of a URL, else the text before its first "/".
QString hostOfEndpoint(const QString& text);
// The IP address of a DNS server entry ("9.9.9.9:53", "tls://9.9.9.9", a DoH URL), none for
// entries that name a host.
std::optional<QString> dnsServerAddress(const QString& entry);

// A list written as "[a, b]", a set as "{a, b}", for log lines.
QString listText(const QStringList& items);
QString setText(const QStringList& items);

} // namespace TunBypassFilters
