#pragma once

// "TWRB": the one binary form of a set of rule lists. The service delivers the routing-rules
// pack and every rule set's content in it, and the client keeps its copy of the pack in it
// ("routing_rules.bin"). Little-endian, no padding, no checksum:
//
//   "TWRB" | version u8 (1 or 2) | airport id (u8 length + UTF-8) | version (u16 length + UTF-8)
//   | fetched_at u64 seconds | four lists | two more in version 2
//
// A list is a u32 count and that many items, an item a u16 length and UTF-8 bytes. Bytes after
// the last list are ignored.
//
// Threads: pure functions; every caller runs them on a worker.

#include "app/routing/rules/airport_rule_snapshot.h"
#include "app/runtime/app_error.h"

#include <QByteArray>

// A blob the reader refuses; message() is the reader's own text.
class RoutingRulesBinaryDecodeException : public AppError {
public:
    explicit RoutingRulesBinaryDecodeException(const QString& message)
        : AppError(QStringLiteral("routing_rules_binary_decode"), message)
    {
    }
    // "RoutingRulesBinaryDecodeException: " and the message.
    QString text() const { return QStringLiteral("RoutingRulesBinaryDecodeException: ") + message(); }
};

// Throws ArgumentError for an airport id above 255 or a version above 65,535 UTF-8 bytes;
// items above 65,535 bytes are left out of their list without a word.
QByteArray encodeRuleBlob(const AirportRuleSnapshot& snapshot);

// Throws RoutingRulesBinaryDecodeException for a bad magic or version, a truncation, a count
// past what the remaining bytes can hold, or a time past 2^53 seconds; RuleFormatError for
// malformed UTF-8 or a time outside the representable range. A count never sizes an
// allocation before the bytes for it are known to be there.
AirportRuleSnapshot decodeRuleBlob(const QByteArray& bytes);
