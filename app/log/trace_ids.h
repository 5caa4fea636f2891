#pragma once

// New trace identifiers: the one that follows a request to the service, and the labelled form
// that names the operation or record it belongs to (query operations, connection sessions,
// telemetry events). The log's records and outboxes carry them.
//
// Threads: any.

#include <QString>

// A random UUID version 4, 36 characters of lower-case hex with hyphens.
QString newTraceId();

// The label's slug (lower-case, runs of other characters as one "-", at most 48 characters),
// "-" and a new trace identifier; the identifier alone when the slug is empty.
QString labelledTraceId(const QString& label);
