#include "app/connection/core_health_check.h"

#include "app/connection/local_port_checks.h"
#include "app/core/core_document_readers.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"

#include <QStringList>

#include <algorithm>

namespace {

constexpr qint64 kBudgetMs = 10000;

QList<int> validPorts(const QList<int>& ports, const QList<int>& excluded = {})
{
    QList<int> out;
    for (int port : ports)
        if (port >= 1 && port <= 65535 && !out.contains(port) && !excluded.contains(port))
            out.append(port);
    return out;
}

QString portList(const QList<int>& ports)
{
    QStringList items;
    for (int port : ports)
        items.append(QString::number(port));
    return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::optional<QString> statusText(const std::optional<Json>& status, const char* key)
{
    if (!status || !status->is_object())
        return std::nullopt;
    const auto it = status->find(key);
    return CoreDocument::optionalText(it == status->end() ? nullptr : &*it);
}

std::optional<QString> coreHealthCheckPresentText(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String("null"))
        return std::nullopt;
    return trimmed;
}

} // namespace

CoreHealthCheck::CoreHealthCheck(Neighbours neighbours, Clock& clock)
    : m_n(std::move(neighbours))
    , m_clock(clock)
{
}

CoreHealthCheck CoreHealthCheck::forService(KilnCoreService& service)
{
    Neighbours n;
    n.coreRunning = [&service] { return service.bindings().isRunning(); };
    n.runtimeStatus = [&service] { return service.runtimeStatus(); };
    n.coreError = [&service] { return service.bindings().lastError(); };
    n.probePort = [](int port) { return LocalPortChecks::probeLocalPort(port); };
    return CoreHealthCheck(std::move(n));
}

Future<bool> CoreHealthCheck::run(const QList<int>& requiredPorts, const QList<int>& optionalPorts)
{
    const QList<int> required = validPorts(requiredPorts);
    return toFuture(runTask(m_n, m_clock, required, validPorts(optionalPorts, required)));
}

QCoro::Task<bool> CoreHealthCheck::allAnswer(Neighbours n, QList<int> ports)
{
    for (int port : ports) {
        const bool answered = co_await n.probePort(port);
        if (!answered)
            co_return false;
    }
    co_return true;
}

QCoro::Task<bool> CoreHealthCheck::runTask(Neighbours n, Clock& clock, QList<int> required, QList<int> optional)
{
    if (required.isEmpty() && optional.isEmpty()) {
        appLog(QStringLiteral("[KilnCore] Health check called with no valid ports — failing fast"));
        co_return false;
    }
    const Duration started = clock.monotonicNow();
    auto elapsedMs = [&] { return static_cast<qint64>((clock.monotonicNow() - started).count()); };
    qint64 delayMs = 25;
    int attempt = 0;
    while (elapsedMs() < kBudgetMs) {
        ++attempt;
        const bool running = n.coreRunning();
        if (running) {
            if (!required.isEmpty()) {
                const bool allUp = co_await allAnswer(n, required);
                if (allUp) {
                    appLog(QStringLiteral("[KilnCore] Health check passed on required ports %1 (attempt %2, %3ms, optional=%4)")
                               .arg(portList(required))
                               .arg(attempt)
                               .arg(elapsedMs())
                               .arg(portList(optional)));
                    co_return true;
                }
            } else {
                for (int port : optional) {
                    const bool up = co_await n.probePort(port);
                    if (!up)
                        continue;
                    appLog(QStringLiteral("[KilnCore] Health check passed on optional port %1 (attempt %2, %3ms, optional=%4)")
                               .arg(port)
                               .arg(attempt)
                               .arg(elapsedMs())
                               .arg(portList(optional)));
                    co_return true;
                }
            }
        }
        const std::optional<Json> status = n.runtimeStatus();
        const std::optional<QString> errorClass = statusText(status, "last_error_class");
        const std::optional<QString> errorMessage = statusText(status, "last_error_message");
        const std::optional<QString> coreError = coreHealthCheckPresentText(n.coreError());
        if (!running) {
            static const QStringList fatal { QStringLiteral("fatal_config"), QStringLiteral("capability_missing"),
                QStringLiteral("auth_or_policy") };
            if ((errorClass && fatal.contains(*errorClass)) || errorMessage || coreError) {
                QString line = QStringLiteral("[KilnCore] Health check aborted early: class=") + errorClass.value_or(QStringLiteral("null"))
                    + QLatin1Char(' ');
                if (errorMessage)
                    line += QStringLiteral("runtime_error=") + *errorMessage + QLatin1Char(' ');
                if (coreError)
                    line += QStringLiteral("ffi_error=") + *coreError;
                appLog(line.trimmed());
                co_return false;
            }
        }
        const qint64 remaining = kBudgetMs - elapsedMs();
        if (remaining <= 0)
            break;
        co_await delay(clock, Duration(std::min(delayMs, remaining)));
        delayMs = std::clamp<qint64>(delayMs * 2, 25, 500);
    }
    appLog(QStringLiteral("[KilnCore] Health check FAILED after %1 attempts in %2ms (required=%3 optional=%4)")
               .arg(attempt)
               .arg(elapsedMs())
               .arg(portList(required))
               .arg(portList(optional)));
    co_return false;
}
