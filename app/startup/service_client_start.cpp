/*
 * Runs the start-up steps of the service client in a fixed order and leaves a mark for how they
 * went. run() reaches the outside only through the injected steps and clock, while runOnce() fills
 * those with the real services and shares a single run between its callers. Failures of the steps
 * are caught where they happen, so control moves on to the next one. The exception is the
 * configuration: without it the coroutine ends before the encrypted request layer is started.
 */
#include "app/startup/service_client_start.h"

#include "app/api/airport_service.h"
#include "app/api/secure_storage_access.h"
#include "app/diagnostics/startup_mark.h"
#include "app/identity/device_manager.h"
#include "app/identity/key_manager.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/timeout.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/http_overrides.h"

ServiceClientStart::ServiceClientStart(Steps steps, Clock& clock)
    : m_steps(std::move(steps))
    , m_clock(clock)
{
}

Future<void> ServiceClientStart::runOnce()
{
    static ServiceClientStart start([] {
        Steps steps;
        steps.installOverrides = [] { return HttpOverrides::install(); };
        steps.initializeDevice = []() -> QCoro::Task<void> {
            co_await SecureStorageAccess::production().ready();
            co_await DeviceManager::instance().initialize([] { return KeyManager::instance().accountOwner(); });
        };
        steps.loadConfiguration = []() -> QCoro::Task<bool> {
            const ClientBootstrapResult result = co_await AirportService::instance().ensureLoaded();
            co_return result.ok;
        };
        steps.initializeEncryptedHttp = [] { return EncryptedHttp::instance().initialize(true); };
        steps.mark = [](const QString& phase, const QString& detail) { startupMark(phase, detail); };
        return steps;
    }());
    // The coroutine uses the members across its suspensions, so the object it runs on is static as
    // well. A later caller gets this same future, finished or not.
    static Future<void> once = toFuture(start.run());
    return once;
}

QCoro::Task<void> ServiceClientStart::run()
{
    try {
        // The step is called inside the try, so a throw before its task exists is handled like a
        // failed task.
        co_await withTimeout(m_steps.installOverrides(), overridesLimit, m_clock);
        m_steps.mark(QStringLiteral("http_overrides.init.ready"), {});
    } catch (...) {
        m_steps.mark(QStringLiteral("http_overrides.init.error"), describeException(std::current_exception()));
    }

    // An empty step is skipped without a mark.
    if (m_steps.initializeDevice) {
        try {
            co_await withTimeout(m_steps.initializeDevice(), deviceLimit, m_clock);
            m_steps.mark(QStringLiteral("security.device_manager.ready"), {});
        } catch (...) {
            m_steps.mark(QStringLiteral("security.device_manager.error"), describeException(std::current_exception()));
        }
    }

    bool configured = false;
    m_steps.mark(QStringLiteral("security.v3_bootstrap.start"), QStringLiteral("mode=v3-required"));
    try {
        // Awaited without a limit here. A throw leaves configured false, so two marks follow:
        // security.initialize.error with the text, then security.v3_bootstrap.error.
        configured = co_await m_steps.loadConfiguration();
    } catch (...) {
        m_steps.mark(QStringLiteral("security.initialize.error"), describeException(std::current_exception()));
    }
    m_steps.mark(configured ? QStringLiteral("security.v3_bootstrap.ready") : QStringLiteral("security.v3_bootstrap.error"), {});
    if (!configured)
        co_return;

    m_steps.mark(QStringLiteral("security.encrypted_http.start"), {});
    try {
        co_await withTimeout(m_steps.initializeEncryptedHttp(), encryptedHttpLimit, m_clock);
        m_steps.mark(QStringLiteral("security.encrypted_http.ready"), {});
    } catch (const TimeoutError&) {
        // This handler has to stay ahead of the catch-all, which would otherwise record the passed
        // limit as an ordinary error.
        m_steps.mark(QStringLiteral("security.encrypted_http.timeout"), {});
    } catch (...) {
        m_steps.mark(QStringLiteral("security.encrypted_http.error"), describeException(std::current_exception()));
    }
}
