#pragma once

// The trace identifier an error carries (log/trace_ids.h makes new ones): an error that
// leaves an encrypted request carries the identifier of that request,
// so the text shown to the user can name it. The application's own errors (AppError and its
// kin) carry it themselves; other std::exception objects are kept in a small table (the 256
// latest); anything else is skipped silently.
//
// Threads: main thread.

#include <QString>

#include <exception>
#include <optional>

// Attaches id to the error held by error (nothing for errors that cannot carry one).
void attachTraceId(const std::exception_ptr& error, const QString& id);
// The attached identifier, or none.
std::optional<QString> traceIdOf(const std::exception_ptr& error);
std::optional<QString> traceIdOf(const std::exception& error);
