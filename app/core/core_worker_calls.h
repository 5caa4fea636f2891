#pragma once

// The bodies of the core's worker calls. Each runs on a worker thread, opens the core by
// its path (the loaded copy is handed out again), makes one call and reads the core's
// last error on that same handle. Only plain values go in and come out.
//
// Threads: any worker thread; nothing here touches application objects.

#include "app/core/native_call_result.h"

#include <QByteArray>
#include <QString>

#include <optional>

class NativeLibrary;

namespace CoreWorkerCalls {

// zyn_last_error of lib, released through lib's zyn_frs; empty on a null pointer or any
// failure on the way.
QString lastErrorAt(const NativeLibrary& lib);

// Calls an int32 export taking one text (or, without argument, none) and reads the last
// error when the code is not 0. Throws when the library or the export is missing.
NativeCallResult callCodeExport(const QString& libraryPath, const char* exportName, const std::optional<QByteArray>& argument);

// As callCodeExport, but reads the last error only for a negative code.
NativeCallResult callCodeExportErrorWhenNegative(
    const QString& libraryPath, const char* exportName, const std::optional<QByteArray>& argument);

// Calls a char* export of the transactional egress ABI and returns its text (released
// through the handle's zyn_frs), or none for a null reply.
std::optional<QString> callTransactionalJson(
    const QString& libraryPath, const QString& exportName, const std::optional<QByteArray>& request);

} // namespace CoreWorkerCalls
