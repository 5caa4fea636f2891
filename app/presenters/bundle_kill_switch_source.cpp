#include "app/presenters/bundle_kill_switch_source.h"

#include "app/bundles/bundle_runtime.h"

namespace {

QDateTime unixSecondsOrNull(std::optional<qint64> seconds)
{
    if (!seconds || *seconds <= 0)
        return {};
    return QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC);
}

// The policy as the layer shows it: times in UTC (invalid when missing), absent texts empty.
KillSwitchInfo infoOf(const KillSwitchPolicy& policy)
{
    KillSwitchInfo info;
    info.switchId = policy.switchId;
    info.reasonCode = policy.reasonCode;
    info.reasonMessage = policy.reasonMessage;
    info.userMessage = policy.userMessage.value_or(QString());
    info.engagedAt = unixSecondsOrNull(policy.engagedAt);
    info.autoClearAt = unixSecondsOrNull(policy.autoClearAt);
    info.sequence = policy.sequence;
    info.scope = policy.scope.value_or(QString());
    info.scopeValue = policy.scopeValue.value_or(QString());
    return info;
}

} // namespace

BundleKillSwitchSource::BundleKillSwitchSource(BundleRuntime& runtime, QObject* parent)
    : m_runtime(runtime)
{
    setParent(parent);
    connect(&runtime, &BundleRuntime::killSwitchEvent, this, [this](bool engaged, const std::optional<KillSwitchPolicy>& policy) {
        KillSwitchTransition event;
        event.engaged = engaged;
        if (policy)
            event.policy = infoOf(*policy);
        emit killSwitchEvent(event);
    });
}

KillSwitchTransition BundleKillSwitchSource::current() const
{
    KillSwitchTransition now;
    now.engaged = m_runtime.isEngaged();
    if (now.engaged && m_runtime.status().killSwitchPolicy)
        now.policy = infoOf(*m_runtime.status().killSwitchPolicy);
    return now;
}

bool BundleKillSwitchSource::coreUpdateHint() const
{
    return m_runtime.coreUpdateHint();
}
