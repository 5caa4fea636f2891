#include "app/presenters/tools/ping_tool.h"

#include "app/platform/host_lookup.h"
#include "app/presenters/tools/limited_process_run.h"
#include "app/presenters/tools/ping_latency.h"
#include "app/runtime/exception_message.h"
#include "app/runtime/timeout.h"

#include <algorithm>
#include <numeric>

using namespace std::chrono_literals;

namespace {

constexpr Duration kPingRunLimit = 12s;
constexpr Duration kResolveLimit = 3s;
constexpr Duration kFallbackGap = 500ms;
constexpr int kFallbackPort = 443;
constexpr int kFallbackCount = 4;
constexpr int kTcpingCount = 3;

} // namespace

PingTool::PingTool(Dependencies deps)
    : m_deps(std::move(deps))
{
}

PingTool::TargetCheck PingTool::checkTarget(const QString& trimmedTarget)
{
    if (trimmedTarget.isEmpty())
        return TargetCheck::empty;
    if (trimmedTarget.startsWith(QLatin1Char('-')))
        return TargetCheck::option;
    return TargetCheck::ok;
}

std::optional<int> PingTool::parsePort(const QString& trimmedText)
{
    bool ok = false;
    const int port = trimmedText.toInt(&ok, 10);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

QStringList PingTool::pingArguments(const QString& target)
{
    return { QStringLiteral("-n"), QStringLiteral("-c"), QStringLiteral("4"), QStringLiteral("-W"), QStringLiteral("2"),
        QStringLiteral("--"), target };
}

double meanMs(const QList<int>& times)
{
    return double(std::accumulate(times.begin(), times.end(), qint64(0))) / double(times.size());
}

QString formatMeanMs(const QList<int>& sortedTimes)
{
    return QString::number(sortedTimes.first()) + QLatin1Char('/') + QString::number(meanMs(sortedTimes), 'f', 1) + QLatin1Char('/')
        + QString::number(sortedTimes.last());
}

QCoro::Task<TcpProbeResult> PingTool::probe(QString host, int port)
{
    if (m_deps.probe) {
        QCoro::Task<TcpProbeResult> attempt = m_deps.probe(host, port);
        co_return co_await std::move(attempt);
    }
    QCoro::Task<TcpProbeResult> attempt = tcpConnectProbe(host, port, *m_deps.clock);
    co_return co_await std::move(attempt);
}

QCoro::Task<std::optional<QString>> PingTool::systemPing(QString target)
{
    // The C locale keeps the program's words those the reader knows.
    QCoro::Task<LimitedProcessRun> running = runWithTimeLimit(*m_deps.launcher, QStringLiteral("ping"), pingArguments(target),
        { { QStringLiteral("LC_ALL"), QStringLiteral("C") } }, kPingRunLimit, *m_deps.clock);
    const LimitedProcessRun run = co_await std::move(running);
    if (run.outcome != LimitedProcessRun::Outcome::finished)
        co_return std::nullopt;
    const QString output
        = (QString::fromUtf8(run.output.standardOutput) + QLatin1Char('\n') + QString::fromUtf8(run.output.standardError)).trimmed();
    co_return parsePingLatency(output);
}

QCoro::Task<PingTool::Outcome> PingTool::ping(
    QString target, std::function<void(const QString& report)> progress, std::function<bool()> stopRequested)
{
    Outcome outcome;
    if (checkTarget(target) != TargetCheck::ok) {
        outcome.kind = Outcome::Kind::failed;
        outcome.text = QStringLiteral("invalid target");
        co_return outcome;
    }
    QCoro::Task<std::optional<QString>> system = systemPing(target);
    const std::optional<QString> latency = co_await std::move(system);
    if (latency) {
        outcome.kind = Outcome::Kind::latency;
        outcome.latency = *latency;
        co_return outcome;
    }
    try {
        QCoro::Task<Outcome> tcp = fallback(target, std::move(progress), std::move(stopRequested));
        co_return co_await std::move(tcp);
    } catch (...) {
        outcome.kind = Outcome::Kind::failed;
        outcome.text = exceptionMessage(std::current_exception(), QStringLiteral("unknown error"));
    }
    co_return outcome;
}

QCoro::Task<PingTool::Outcome> PingTool::fallback(
    QString target, std::function<void(const QString& report)> progress, std::function<bool()> stopRequested)
{
    QString address = target;
    try {
        const Future<QStringList> lookup = withTimeout(m_deps.lookup->lookup(target), kResolveLimit, *m_deps.clock);
        const QStringList found = co_await lookup;
        if (!found.isEmpty())
            address = found.first();
    } catch (...) {
        // Unresolved: the report names the target itself.
    }
    QString report = QStringLiteral("PING ") + target + QStringLiteral(" (") + address + QStringLiteral("): TCP/443\n");
    int lost = 0;
    QList<int> times;
    for (int i = 0; i < kFallbackCount; ++i) {
        if (stopRequested && stopRequested())
            co_return Outcome {};
        QCoro::Task<TcpProbeResult> attempt = probe(target, kFallbackPort);
        const TcpProbeResult r = co_await std::move(attempt);
        if (r.ok) {
            times << r.elapsedMs;
            report += QStringLiteral("tcp_seq=") + QString::number(i) + QStringLiteral(": time=") + QString::number(r.elapsedMs)
                + QStringLiteral(" ms\n");
        } else {
            report += QStringLiteral("tcp_seq=") + QString::number(i) + QStringLiteral(": timeout\n");
            ++lost;
        }
        if (progress)
            progress(report.trimmed());
        if (i < kFallbackCount - 1) {
            Future<void> gap = delay(*m_deps.clock, kFallbackGap);
            co_await gap;
        }
    }
    report += QStringLiteral("--- ") + target + QStringLiteral(" ping statistics ---\n");
    report += QString::number(kFallbackCount) + QStringLiteral(" packets transmitted, ") + QString::number(times.size())
        + QStringLiteral(" received, ") + QString::number(double(lost) / kFallbackCount * 100, 'f', 0) + QStringLiteral("% packet loss");
    if (!times.isEmpty()) {
        std::sort(times.begin(), times.end());
        report += QStringLiteral("\nrtt min/avg/max = ") + formatMeanMs(times) + QStringLiteral(" ms");
    }
    Outcome outcome;
    outcome.kind = Outcome::Kind::report;
    outcome.text = report.trimmed();
    co_return outcome;
}

QCoro::Task<PingTool::TcpingOutcome> PingTool::tcping(QString host, int port, std::function<bool()> stopRequested)
{
    TcpingOutcome outcome;
    for (int i = 0; i < kTcpingCount; ++i) {
        if (stopRequested && stopRequested()) {
            outcome.stopped = true;
            co_return outcome;
        }
        QCoro::Task<TcpProbeResult> attempt = probe(host, port);
        const TcpProbeResult r = co_await std::move(attempt);
        if (r.ok)
            outcome.times << r.elapsedMs;
        else
            outcome.errors << r.message;
    }
    std::sort(outcome.times.begin(), outcome.times.end());
    co_return outcome;
}
