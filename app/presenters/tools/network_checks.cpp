#include "app/presenters/tools/network_checks.h"

#include "app/platform/dns_cache_control.h"
#include "app/presenters/tools/limited_process_run.h"

NetworkChecks::NetworkChecks(Dependencies deps)
    : m_deps(std::move(deps))
{
}

QCoro::Task<HostLookupOutcome> NetworkChecks::lookup(QString name, Duration limit)
{
    QCoro::Task<HostLookupOutcome> resolving = lookupWithin(*m_deps.lookup, name, limit, *m_deps.clock);
    co_return co_await std::move(resolving);
}

QCoro::Task<NetworkDiagnosis> NetworkChecks::diagnose(QString testHost, QString publicIpService)
{
    NetworkDiagnosis report;
    report.kinds = readConnectionTypes(*m_deps.connectivity);
    report.localAddresses = listLocalIpv4(*m_deps.interfaces);
    QCoro::Task<HostLookupOutcome> resolving = lookup(testHost, kDiagnosisLookupLimit);
    report.dns = co_await std::move(resolving);
    QCoro::Task<std::optional<QString>> fetching = fetchPublicIp(publicIpService, *m_deps.clock);
    report.publicIp = co_await std::move(fetching);
    report.time = m_deps.clock->wallNow().toLocalTime();
    co_return report;
}

QCoro::Task<WifiSecurityCheck> NetworkChecks::checkWifi(QString testHost, QString publicIpService)
{
    WifiSecurityCheck check;
    const std::optional<QList<ConnectionKind>> kinds = readConnectionTypes(*m_deps.connectivity);
    if (!kinds) {
        check.kind = WifiSecurityCheck::Kind::unsupported;
        co_return check;
    }
    if (!kinds->contains(ConnectionKind::wifi)) {
        check.kind = WifiSecurityCheck::Kind::notWifi;
        co_return check;
    }
    check.localAddresses = listLocalIpv4(*m_deps.interfaces);
    QCoro::Task<std::optional<QString>> fetching = fetchPublicIp(publicIpService, *m_deps.clock);
    check.publicIp = co_await std::move(fetching);
    // A resolver that never answers counts as no DNS after the limit.
    QCoro::Task<HostLookupOutcome> resolving = lookup(testHost, kWifiLookupLimit);
    const HostLookupOutcome dns = co_await std::move(resolving);
    check.dnsOk = !dns.addresses.isEmpty();
    check.score = wifiSecurityScore(check.publicIp.has_value(), check.dnsOk, check.localAddresses);
    check.risk = wifiRiskOf(check.score);
    co_return check;
}

QCoro::Task<ProcessRunResult> NetworkChecks::runDnsFlushCommand(DnsFlushCommand command)
{
    ProcessRunResult result;
    result.command = (QStringList { command.program } + command.arguments).join(QLatin1Char(' '));
    QCoro::Task<LimitedProcessRun> running
        = runWithTimeLimit(*m_deps.launcher, command.program, command.arguments, {}, kFlushLimit, *m_deps.clock);
    const LimitedProcessRun run = co_await std::move(running);
    switch (run.outcome) {
    case LimitedProcessRun::Outcome::startFailed:
        result.output = run.startError;
        break;
    case LimitedProcessRun::Outcome::timedOut:
        result.output = QStringLiteral("timeout");
        break;
    case LimitedProcessRun::Outcome::finished: {
        QStringList parts;
        for (const QByteArray& stream : { run.output.standardOutput, run.output.standardError }) {
            const QString text = QString::fromUtf8(stream).trimmed();
            if (!text.isEmpty())
                parts << text;
        }
        result.output = parts.join(QLatin1Char('\n'));
        result.ok = !run.output.crashed && run.output.exitCode == 0;
        break;
    }
    }
    co_return result;
}

QCoro::Task<DnsFlushResult> NetworkChecks::flushDnsCache()
{
    DnsFlushResult flushed;
    const std::optional<DnsFlushCommand> command = m_deps.dnsCache->flushCommand();
    if (!command)
        co_return flushed;
    QCoro::Task<ProcessRunResult> running = runDnsFlushCommand(*command);
    const ProcessRunResult run = co_await std::move(running);
    flushed.supported = true;
    flushed.ok = run.ok;
    flushed.command = run.command;
    flushed.output = run.output;
    flushed.permissionIssue = looksLikePermissionError(run.output);
    co_return flushed;
}
