#pragma once

// A trace identifier attached to an error object, read back by traceIdOf. The slot keeps
// the error alive while it holds it (so its address cannot be reused for another error)
// and forgets the oldest once it holds many.
//
// Threads: main thread.

#include <QString>

#include <exception>
#include <optional>

// Ignored for errors that cannot carry one (not derived from std::exception, or null).
void attachTraceId(const std::exception_ptr& error, const QString& traceId);
// The identifier attached to this error object; nothing when none was.
std::optional<QString> traceIdOf(const std::exception_ptr& error);
