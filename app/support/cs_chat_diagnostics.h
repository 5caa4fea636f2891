#pragma once

// The diagnostic picture that opens a support conversation: the device's OS version and
// network kind, and the last connection failure with the core's recent connections, so that
// support sees what went wrong. Every source that fails is left out; the recent connections
// are redacted as the logs are, and left out when they are empty or over 8192 characters.
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <qcoro/qcorotask.h>

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

// The record of the last connection failure, as the diagnostics read it.
struct CsChatConnectionFacts {
    std::optional<QString> reason;
    std::optional<QString> code;
    std::optional<QString> message;
    std::optional<QString> nodeName;
    std::optional<QDateTime> failedAt;
    std::optional<QString> status;
};

struct CsChatOpenFacts {
    std::optional<QString> osVersion;
    std::optional<QString> networkType;
    std::optional<QString> node;
    std::optional<QString> errorClass;
    // Only the members present; an empty object is not sent.
    Json context = Json::object();
};

struct CsChatDiagnosticSources {
    std::function<std::optional<QString>()> osVersion;
    std::function<std::optional<QString>()> networkType;
    std::function<CsChatConnectionFacts()> connection;
    // KilnCoreService.fetchRecentFlowsJson with a limit.
    std::function<Future<std::optional<QString>>(int limit)> recentFlows;

    // Over the device fingerprint, the connection error record and the core service.
    static CsChatDiagnosticSources production();
};

inline constexpr int kCsChatFlowLimit = 50;
inline constexpr qsizetype kCsChatFlowsMaxChars = 8192;

// pageNode: the node the opener handed in; the failure record's node stands in without one.
QCoro::Task<CsChatOpenFacts> collectCsChatOpenFacts(CsChatDiagnosticSources sources, std::optional<QString> pageNode);
