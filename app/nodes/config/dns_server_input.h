#pragma once

// The custom DNS servers the user may enter: literal IPv4 or IPv6 addresses only, so that
// nothing the core cannot use is stored for the next connect.

#include <QString>
#include <QStringList>

#include <optional>

// A dotted-quad IPv4 address without leading zeros, or an IPv6 address that parses as one
// (no zone, no prefix length).
bool isDnsServerAddress(const QString& text);

// The fields' texts trimmed, blanks dropped, in order.
QStringList cleanDnsServerEntries(const QStringList& fields);

// The first entry that is no address, as it was typed (trimmed), or none.
std::optional<QString> firstInvalidDnsServer(const QStringList& entries);
