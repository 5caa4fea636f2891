#include "app/core/core_worker_calls.h"

#include "app/core/core_text.h"
#include "app/platform/native_library.h"
#include "app/runtime/app_error.h"

#include <QStringList>

#include <cstdint>

namespace CoreWorkerCalls {

QString lastErrorAt(const NativeLibrary& lib)
{
    try {
        auto lastError = lib.find<char* (*)()>("zyn_last_error");
        auto release = lib.find<void (*)(char*)>("zyn_frs");
        if (!lastError || !release)
            return {};
        return takeCoreText(lastError(), release).value_or(QString());
    } catch (...) {
        return {};
    }
}

namespace {

NativeCallResult call(const QString& libraryPath, const char* exportName, const std::optional<QByteArray>& argument, bool errorWhenNonZero)
{
    const std::shared_ptr<NativeLibrary> lib = NativeLibrary::open(libraryPath);
    NativeCallResult result;
    if (argument) {
        auto fn = lib->require<int32_t (*)(const char*)>(exportName);
        // The buffer is the caller's: it lives here until after the call and is freed with it.
        const QByteArray buffer = *argument;
        result.code = fn(buffer.constData());
    } else {
        auto fn = lib->require<int32_t (*)()>(exportName);
        result.code = fn();
    }
    if (errorWhenNonZero ? result.code != 0 : result.code < 0)
        result.error = lastErrorAt(*lib);
    return result;
}

} // namespace

NativeCallResult callCodeExport(const QString& libraryPath, const char* exportName, const std::optional<QByteArray>& argument)
{
    return call(libraryPath, exportName, argument, true);
}

NativeCallResult callCodeExportErrorWhenNegative(
    const QString& libraryPath, const char* exportName, const std::optional<QByteArray>& argument)
{
    return call(libraryPath, exportName, argument, false);
}

std::optional<QString> callTransactionalJson(
    const QString& libraryPath, const QString& exportName, const std::optional<QByteArray>& request)
{
    static const QStringList withRequest { QStringLiteral("zyn_transactional_egress_identity"),
        QStringLiteral("zyn_transactional_egress_configure"), QStringLiteral("zyn_transactional_egress_arm"),
        QStringLiteral("zyn_transactional_egress_switch"), QStringLiteral("zyn_transactional_egress_ack") };
    const std::shared_ptr<NativeLibrary> lib = NativeLibrary::open(libraryPath);
    auto release = lib->require<void (*)(char*)>("zyn_frs");
    char* reply = nullptr;
    if (exportName == QLatin1String("zyn_transactional_egress_recovery")) {
        if (request)
            throw ArgumentError(QStringLiteral("request"), QStringLiteral("recovery does not accept request JSON"));
        reply = lib->require<char* (*)()>("zyn_transactional_egress_recovery")();
    } else {
        if (!withRequest.contains(exportName) || !request)
            throw ArgumentError(QStringLiteral("exportName"), QStringLiteral("unsupported transactional JSON worker call"));
        const QByteArray name = exportName.toLatin1();
        const QByteArray buffer = *request;
        reply = lib->require<char* (*)(const char*)>(name.constData())(buffer.constData());
    }
    return takeCoreText(reply, release);
}

} // namespace CoreWorkerCalls
