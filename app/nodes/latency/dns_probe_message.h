#pragma once

// The plain DNS messages of the latency test's direct lookups: one A question out, the first
// A record of the answer back. Outside input: every read is bounded by the datagram.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// An RD query for the A record of host; empty when a label is longer than 63 bytes.
QByteArray buildDnsQuery(quint16 id, const QString& host);
// The first A record of a NOERROR answer carrying id, as dotted decimal.
std::optional<QString> parseDnsAnswer(const QByteArray& datagram, quint16 expectedId);
// The offset just behind the name at offset, or -1 when it runs past the end.
qsizetype skipDnsName(const QByteArray& datagram, qsizetype offset);

// 198.18.0.0/15, which the core hands out as fake IPs.
bool isFakeIp(const QString& text);
// The first entry that is an IPv4 address and no fake IP.
std::optional<QString> firstUsableIPv4(const QStringList& addresses);
