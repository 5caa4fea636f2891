#pragma once

// What of the core's flow records leaves the machine: the 25 keys of a flow close summary,
// texts cut to 512 code points, at most 32 timeline entries and 16 correlation attempts, each
// checked against its rules and the ones left out counted.
//
// Threads: pure functions.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

class FlowSummarySanitizer {
public:
    static constexpr qint64 kMaxSafeInteger = 9007199254740991LL;
    static constexpr qint64 kMaxCount = 4294967295LL;

    // The summary of one core record (its flow_id and record_revision as given).
    static Json summaryOf(const Json& record, const QString& flowId, qint64 revision);
    // Keeps the 25 summary keys, re-checks the two lists and copies the other kept keys.
    static Json sanitizeFlowSummary(const Json& summary);

    struct Kept {
        Json entries = Json::array();
        qint64 dropped = 0;
    };
    static Kept sanitizeTimeline(const Json& list);
    static Kept sanitizeCorrelationAttempts(const Json& list);

    // 1 to 32 characters of [A-Za-z0-9._+-] after trimming, else "".
    static QString sanitizeVersionLabel(const QString& text);
    // Only the three source texts that pass the version rule.
    static Json sanitizeFlowSource(const Json& source);
    // A non-negative integer (capped), a truncated finite non-negative number, else 0.
    static qint64 toNonNegativeInt(const Json& value);
};
