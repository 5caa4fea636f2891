#include "app/startup/startup_error_guard.h"

#include "app/log/breadcrumbs.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/storage/settings_keys.h"
#include "app/storage/settings_service.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"

#include <algorithm>
#include <array>

namespace {

bool containsAny(const QString& text, std::initializer_list<const char*> needles)
{
    return std::any_of(needles.begin(), needles.end(), [&](const char* n) { return text.contains(QString::fromUtf8(n)); });
}

// The Windows socket codes the rule names, and the Linux errno values of the same failures
// (ENETDOWN, ENETUNREACH, ENOTCONN, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH), since this build's
// sockets report the latter.
bool isTransientOsCode(int code)
{
    static constexpr std::array<int, 13> codes { 1234, 10050, 10051, 10057, 10061, 10064, 10065, 100, 101, 107, 111, 112, 113 };
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool isTransientSocketError(const SocketError& error)
{
    const QString text = QString::fromUtf8(error.what()).toLower();
    if (containsAny(text,
            { "operation not permitted", "failed host lookup", "no address associated with hostname",
                "temporary failure in name resolution", "name or service not known", "nodename nor servname", "network is unreachable",
                "host is unreachable", "no route to host", "connection refused", "network is down", "host is down" }))
        return true;
    return error.osCode() && isTransientOsCode(*error.osCode());
}

} // namespace

bool isTransientError(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        if (e.timestampRejected() || e.serviceCode() == 0 || e.serviceCode() == 2001)
            return true;
        // Past the flags and codes above, only the resolver's and the service's wording can tell;
        // the two Chinese needles are the service's own messages.
        const QString text = QString::fromUtf8(e.what()).toLower();
        return containsAny(text,
            { "failed host lookup", "no address associated with hostname", "temporary failure in name resolution",
                "name or service not known", "all middleware attempts failed", "no middleware available", "subscription",
                "订阅内容失败", // cjk-ok: the service's wording
                "获取订阅" }); // cjk-ok: the service's wording
    } catch (const TetherNetworkException& e) {
        return e.transient() || isTransientSocketError(e.cause());
    } catch (const ArgumentError& e) {
        const QString text = QString::fromUtf8(e.what()).toLower();
        return text.contains(QStringLiteral("close code")) && text.contains(QStringLiteral("1000"))
            && text.contains(QStringLiteral("3000-4999"));
    } catch (const SocketError& e) {
        return isTransientSocketError(e);
    } catch (...) {
        return false;
    }
}

QString clipText(const QString& text, int limit)
{
    if (limit <= 0 || text.size() <= limit)
        return text;
    qsizetype cut = limit;
    if (text.at(limit - 1).isHighSurrogate())
        cut = limit - 1;
    return text.left(cut) + QChar(0x2026);
}

QString errorSummary(const std::exception_ptr& error)
{
    return clipText(describeException(error), 160);
}

StartupErrorGuard::StartupErrorGuard()
    : StartupErrorGuard(Neighbours {})
{
}

StartupErrorGuard::StartupErrorGuard(Neighbours neighbours)
    : m_neighbours(std::move(neighbours))
{
    if (!m_neighbours.networkBreadcrumb)
        m_neighbours.networkBreadcrumb = [](const QString& message) { Breadcrumbs::instance().recordNetwork(message); };
    if (!m_neighbours.errorBreadcrumb)
        m_neighbours.errorBreadcrumb = [](const QString& message) { Breadcrumbs::instance().recordError(message); };
    if (!m_neighbours.crashReportsAllowed) {
        m_neighbours.crashReportsAllowed = [] { return crashReportsAllowedIn(SettingsService::instance().store().get()); };
    }
    if (!m_neighbours.recordCrash)
        m_neighbours.recordCrash = [](const CrashRecordRequest& request) { return CrashRecordSink::record(request); };
    if (!m_neighbours.console)
        m_neighbours.console = [](const QString& line) { consolePrint(line); };
}

bool StartupErrorGuard::crashReportsAllowedIn(const PreferencesStore* store)
{
    if (!store)
        return true;
    return store->getBool(SettingsKeys::crashReport.key()).value_or(true);
}

StartupErrorGuard& StartupErrorGuard::instance()
{
    static StartupErrorGuard* guard = new StartupErrorGuard(); // errors may arrive during teardown
    return *guard;
}

void StartupErrorGuard::startRecord(const QString& crashType, const QString& message, const QString& stack)
{
    try {
        if (!m_neighbours.crashReportsAllowed())
            return;
        CrashRecordRequest request;
        request.crashType = crashType;
        request.message = message;
        request.stack = stack;
        // Nobody waits for the record; a failure of the record is its own business.
        Future<void> written = m_neighbours.recordCrash(request);
        Q_UNUSED(written);
    } catch (...) {
    }
}

void StartupErrorGuard::onGuardError(const std::exception_ptr& error, const QString& stack)
{
    m_neighbours.console(QStringLiteral("[Main] Uncaught error: ") + describeException(error));
    if (isTransientError(error)) {
        m_neighbours.networkBreadcrumb(QStringLiteral("Suppressed transient zone error: ") + errorSummary(error));
        return;
    }
    m_neighbours.errorBreadcrumb(QStringLiteral("ZoneError: ") + clipText(describeException(error), 120));
    startRecord(QStringLiteral("zone_error"), describeException(error), stack);
}

void StartupErrorGuard::onToolkitError(const std::exception_ptr& error, const std::optional<QString>& stack)
{
    // The toolkit's default presentation prints to the console, which is silenced.
    m_neighbours.console(QStringLiteral("[Main] Toolkit error: ") + describeException(error));
    if (isTransientError(error)) {
        m_neighbours.console(QStringLiteral("[Main] Suppressed transient Quellin error: ") + errorSummary(error));
        m_neighbours.networkBreadcrumb(QStringLiteral("Suppressed transient Quellin error: ") + errorSummary(error));
        return;
    }
    m_neighbours.errorBreadcrumb(QStringLiteral("QuellinError: ") + clipText(describeException(error), 120));
    // The error's own text reaches this record only through the breadcrumb trail.
    startRecord(QStringLiteral("quellin_error"), QString(), stack.value_or(QString()));
}

bool StartupErrorGuard::onPlatformError(const std::exception_ptr& error, const QString& stack)
{
    if (isTransientError(error)) {
        m_neighbours.console(QStringLiteral("[Main] Suppressed transient platform error: ") + errorSummary(error));
        m_neighbours.networkBreadcrumb(QStringLiteral("Suppressed transient platform error: ") + errorSummary(error));
        return true;
    }
    m_neighbours.console(QStringLiteral("[Main] Platform error: ") + describeException(error));
    m_neighbours.errorBreadcrumb(QStringLiteral("PlatformError: ") + clipText(describeException(error), 120));
    startRecord(QStringLiteral("platform_error"), describeException(error), stack);
    return true;
}

void StartupErrorGuard::onEventError(const std::exception_ptr& error, bool frameworkEvent)
{
    if (!m_toolkitHooks)
        onGuardError(error);
    else if (frameworkEvent)
        onToolkitError(error);
    else
        onPlatformError(error);
}
