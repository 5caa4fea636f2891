#include "app/startup/startup_error_guard.h"

#include "app/log/breadcrumbs.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/invalid_close_code.h"
#include "app/storage/settings_keys.h"
#include "app/storage/settings_service.h"
#include "app/transport/encrypted_http_errors.h"
#include "app/transport/socket_error.h"
#include "app/transport/tether_network_exception.h"

#include <algorithm>
#include <array>

namespace {

// The service states an unreachable upstream or a failed subscription fetch only in its own
// text, under codes that mean other things too, so its wording is the one thing to go by. The
// two Chinese needles are the service's own messages.
bool serviceSaysUnreachable(const QString& serviceText)
{
    static const char* const needles[]
        = { "failed host lookup", "no address associated with hostname", "temporary failure in name resolution",
              "name or service not known", "all middleware attempts failed", "no middleware available", "subscription",
              "订阅内容失败", // cjk-ok: the service's wording
              "获取订阅" }; // cjk-ok: the service's wording
    const QString text = serviceText.toLower();
    return std::any_of(std::begin(needles), std::end(needles), [&](const char* n) { return text.contains(QString::fromUtf8(n)); });
}

// The Windows socket codes the rule names, and the Linux errno values of the same failures
// (EPERM, ENETDOWN, ENETUNREACH, ENOTCONN, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH), since this
// build's sockets report the latter.
bool isTransientOsCode(int code)
{
    static constexpr std::array<int, 14> codes { 1234, 10050, 10051, 10057, 10061, 10064, 10065, 1, 100, 101, 107, 111, 112, 113 };
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The transport turns every socket failure into a name-lookup flag or an OS error number.
bool isTransientSocketError(const SocketError& error)
{
    return error.isHostLookup() || (error.osCode() && isTransientOsCode(*error.osCode()));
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
        // A problem of the client's own carries the service's message apart from its diagnostic.
        return serviceSaysUnreachable(e.problem() == EncryptedHttpProblem::serviceStated ? e.message() : e.serviceMessage());
    } catch (const TetherNetworkException& e) {
        return e.transient() || isTransientSocketError(e.cause());
    } catch (const ArgumentError& e) {
        return isInvalidCloseCode(e);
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
