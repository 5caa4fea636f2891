#include "app/startup/startup_tracer.h"

#include "app/log/breadcrumbs.h"
#include "app/log/secure_logger.h"
#include "app/log/startup_mark.h"
#include "app/runtime/app_error.h"

StartupTracer::StartupTracer()
    : StartupTracer(Neighbours {})
{
}

StartupTracer::StartupTracer(Neighbours neighbours)
    : m_neighbours(std::move(neighbours))
{
    if (!m_neighbours.recordCrash)
        m_neighbours.recordCrash = [](const CrashRecordRequest& request) { return CrashRecordSink::record(request); };
    if (!m_neighbours.breadcrumb)
        m_neighbours.breadcrumb = [](const QString& message) { Breadcrumbs::instance().recordState(message); };
    if (!m_neighbours.log) {
        m_neighbours.log = [](const QString& line) {
            consolePrint(line);
            appLog(line);
        };
    }
}

StartupTracer& StartupTracer::instance()
{
    static StartupTracer* tracer = [] {
        auto* created = new StartupTracer(); // never destroyed: marks may come late
        installStartupMarkSink([created](const QString& phase, const QString& detail) { created->mark(phase, detail); });
        return created;
    }();
    return *tracer;
}

qint64 StartupTracer::elapsedMs() const
{
    if (!m_startedAt)
        return 0;
    Clock& clock = m_neighbours.clock ? *m_neighbours.clock : Clock::instance();
    return (clock.monotonicNow() - *m_startedAt).count();
}

QString StartupTracer::formatLine(qint64 elapsedMs, const QString& phase, const QString& detail)
{
    QString line = QStringLiteral("%1 ms | ").arg(elapsedMs, 5, 10, QLatin1Char('0')) + phase;
    if (!detail.isEmpty())
        line += QStringLiteral(" | ") + detail;
    return line;
}

void StartupTracer::mark(const QString& phase, const QString& detail)
{
    if (!m_startedAt)
        m_startedAt = (m_neighbours.clock ? *m_neighbours.clock : Clock::instance()).monotonicNow();
    m_currentPhase = phase;
    const QString line = formatLine(elapsedMs(), phase, detail);
    if (m_lines.size() >= kMaxLines)
        m_lines.removeFirst();
    m_lines.append(line);
    m_neighbours.breadcrumb(QStringLiteral("startup:") + phase);
    m_neighbours.log(QStringLiteral("[Startup] ") + line);
}

void StartupTracer::begin()
{
    if (m_begun)
        return;
    m_begun = true;
    // The mark starts the stopwatch unless an earlier mark did: there is no reset.
    mark(QStringLiteral("startup.begin"));
    m_watchdog.cancel();
    Clock& clock = m_neighbours.clock ? *m_neighbours.clock : Clock::instance();
    m_watchdog = clock.singleShot(kWatchdog, [this] {
        if (m_completed)
            return;
        Future<void> report
            = reportIssue(QStringLiteral("Startup did not complete before watchdog timeout"), QStringLiteral("startup_timeout"));
        report.onReady([report, this] {
            if (report.hasError())
                m_neighbours.log(QStringLiteral("[Startup] watchdog report failed: ") + describeException(report.error()));
        });
    });
}

void StartupTracer::complete(const QString& phase)
{
    if (m_completed)
        return;
    m_completed = true;
    mark(phase);
    m_watchdog.cancel();
    m_watchdog = {};
}

QString StartupTracer::timelineText() const
{
    QString text;
    for (const QString& line : m_lines) {
        if (text.size() + line.size() + 1 > kReportTextLimit)
            break;
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString StartupTracer::truncateReportText(const QString& text)
{
    if (text.size() <= kReportTextLimit)
        return text;
    return text.left(kReportTextLimit) + QStringLiteral("...[truncated]");
}

Future<void> StartupTracer::reportIssue(
    const QString& message, const QString& code, const Json& extra, std::exception_ptr error, const QString& stack)
{
    if (code == QLatin1String("startup_timeout")) {
        if (m_timeoutReported)
            return Future<void>::ready();
        m_timeoutReported = true;
    }
    const QString stage = m_currentPhase;
    const qint64 elapsed = elapsedMs();
    const QString errorText = error ? describeException(error) : QString();
    mark(QStringLiteral("startup.report"), error ? code + QStringLiteral(" | ") + errorText : code);

    CrashRecordRequest request;
    request.crashType = code;
    request.message = truncateReportText(error ? message + QStringLiteral(" | error=") + errorText : message);
    request.stack = stack;
    request.breadcrumbs = timelineText();
    request.extra = extra.is_object() ? extra : Json::object();
    request.extra["current_stage"] = stage.toStdString();
    request.extra["elapsed_ms"] = elapsed;
    request.extra["report_elapsed_ms"] = elapsedMs();
    request.extra["startup_completed"] = m_completed;

    Completer<void> done;
    Future<void> written = m_neighbours.recordCrash(request);
    written.onReady([written, done, this]() mutable {
        if (written.hasError()) {
            done.fail(written.error());
            return;
        }
        // Uploads belong to the security initializer's deferred tasks, not to start-up.
        mark(QStringLiteral("startup.report.upload_suppressed"), QStringLiteral("non_legacy_transport"));
        done.complete();
    });
    return done.future();
}
