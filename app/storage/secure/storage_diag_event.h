#pragma once

// A stored storage diagnostic event as the telemetry side receives it, and the sink that
// hands such events to the error reporting of telemetry.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>
#include <optional>

struct StorageDiagEvent {
    QString traceId; // "ss-" + launch id + "-" + reason
    std::optional<QString> eventId;
    QString reason;
    Json fields = Json::object();

    // None unless "reason" and "launch_id" are texts.
    static std::optional<StorageDiagEvent> fromJson(const Json& event);

    // "event-" and a version-4 shaped id from SHA-256 of the launch id, the event id and
    // the reason: the same event always gives the same id.
    static QString eventIdFor(const QString& launchId, const QString& id, const QString& reason);
};

// What the sink calls for each event: context, error type, message, trace id, details,
// source, event id; answers whether the report was taken.
struct StorageDiagReport {
    QString context;
    QString errorType;
    QString message;
    QString traceId;
    Json details;
    QString source;
    std::optional<QString> eventId;
};
using StorageDiagReporter = std::function<Future<bool>(const StorageDiagReport& report)>;

// The sink: an event that does not convert answers true (dropped without a report);
// any other is reported with context and source "secure_storage".
std::function<Future<bool>(const Json& event)> storageDiagnosticSink(StorageDiagReporter reporter);
