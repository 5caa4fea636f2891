/*
 * Holds the application's version data and fills in the core's version by an asynchronous query.
 * load() runs the first refresh once and keeps its future, while refreshCoreVersion() can be
 * repeated and shares a query in flight. Results pass through publish(), which signals a change
 * only when the data differs. The process's instance uses queryKilnCoreVersion(), which tries
 * several sources in turn.
 */
#include "app/startup/desktop/app_runtime_info.h"

#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/app_version.h"
#include "app/runtime/spawn.h"

AppRuntimeInfo::AppRuntimeInfo(QString version, QString buildNumber, CoreVersionQuery queryCore, QObject* parent)
    : QObject(parent)
    , m_info { version.trimmed(), buildNumber.trimmed(), std::nullopt }
    , m_queryCore(std::move(queryCore))
{
}

AppRuntimeInfo& AppRuntimeInfo::instance()
{
    // Allocated once and not deleted, so no destructor runs during static teardown at exit.
    static AppRuntimeInfo* info
        = new AppRuntimeInfo(QStringLiteral(VELMORA_VERSION), QStringLiteral(VELMORA_BUILD_NUMBER), [] { return queryKilnCoreVersion(); });
    return *info;
}

void AppRuntimeInfo::publish(const AppVersionInfo& info)
{
    if (info == m_info)
        return;
    m_info = info;
    emit infoChanged(m_info);
}

Future<void> AppRuntimeInfo::load()
{
    if (!m_load) {
        // The constants are compiled in; this build has no package information to fall back on.
        publish(m_info);
        m_load = refreshCoreVersion();
    }
    return *m_load;
}

Future<void> AppRuntimeInfo::refreshCoreVersion()
{
    if (m_refresh)
        return *m_refresh;
    Completer<void> done;
    // Stored before the query starts, so a call made from inside the query joins this refresh
    // instead of starting another.
    m_refresh = done.future();
    const Future<std::optional<QString>> query = m_queryCore();
    query.onReady(this, [this, query, done]() mutable {
        // A failed query counts as no version, as does blank text: " 1.2 " becomes "1.2", and "  "
        // becomes none. None also replaces a version found earlier.
        std::optional<QString> version = query.hasError() ? std::nullopt : query.result();
        if (version) {
            *version = version->trimmed();
            if (version->isEmpty())
                version.reset();
        }
        // Cleared before publishing, so a listener that asks for a refresh starts a new one. The
        // future completes last, when info() already holds the result.
        m_refresh.reset();
        publish({ m_info.version, m_info.buildNumber, version });
        done.complete();
    });
    return done.future();
}

namespace {

QCoro::Task<std::optional<QString>> coreVersionTask()
{
    KilnCoreService& core = KilnCoreService::instance();
    std::exception_ptr failure;
    try {
        if (!KilnFfiBindings::instance().isInitialized()) {
            const bool bound = co_await KilnFfiBindings::instance().initialize();
            if (!bound)
                co_return core.coreVersion();
        }
        const std::optional<Json> capabilities = core.kernelCapabilities();
        // The first source with an answer wins; the library itself is asked only when neither the
        // status nor the capabilities name a version.
        if (auto fromStatus = KilnCoreService::coreVersionOf(core.runtimeStatus()))
            co_return fromStatus;
        if (auto fromCapabilities = KilnCoreService::coreVersionOf(capabilities))
            co_return fromCapabilities;
        co_return core.queryCoreBinaryVersion();
    } catch (...) {
        failure = std::current_exception();
    }
    appLog(QStringLiteral("[AppRuntimeInfo] Core version query failed: ") + describeException(failure));
    co_return std::nullopt;
}

} // namespace

Future<std::optional<QString>> queryKilnCoreVersion()
{
    return toFuture(coreVersionTask());
}
