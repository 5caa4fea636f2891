#pragma once

// The redaction, cutting and walk over nested extra data that crash records apply before
// they are stored or sent. Deliberately a different rule set from redactSensitive: crash
// records use their own placeholders and order.
//
// Threads: pure; any thread.

#include "app/runtime/json.h"

#include <QString>

class CrashReportRedaction {
public:
    static constexpr int kTextLimit = 512;
    static constexpr int kKeyLimit = 64;
    static constexpr int kEntriesPerNestedLevel = 32;
    static constexpr int kOmittedDepth = 3;
    static constexpr int kExtraKeyLimit = 64;
    static constexpr int kExtraByteLimit = 16384;

    static QString redact(const QString& text);
    // The text itself when it has at most limit UTF-16 units, else its first limit units
    // and "...[truncated]".
    static QString truncate(const QString& text, int limit);
    static Json sanitizeValue(const Json& value, int depth = 0);
    // Sanitised extra data with the priority keys first, cut from the end until it has at
    // most 64 keys and 16,384 bytes of compact JSON.
    static Json sanitizeExtra(const Json& extra);
};
