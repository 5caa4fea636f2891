#pragma once

// The message with the trace-identifier line support quotes ("Trace ID: <id>", or "关联ID"
// in Chinese locales): the error is presented (journal line, error event) and its trace
// identifier appended, unless the message already holds such a line.

#include <QString>

#include <exception>

QString withTraceId(const std::exception_ptr& error, const QString& scenario, const QString& message, const QString& label);
