#include "app/core/scenario_policy_status.h"

#include "app/core/status_record_fields.h"

using namespace StatusRecordFields;

size_t ScenarioPolicyStatus::hash() const
{
    return hashAll(policyId, schemaVersion, sequence, activeSinceUnix, schedulerKind, candidateCount, fallbackKind);
}

QString ScenarioPolicyStatus::toString() const
{
    return QStringLiteral("ScenarioPolicyStatus(policyId=") + policyId + QStringLiteral(", schemaVersion=") + QString::number(schemaVersion)
        + QStringLiteral(", sequence=") + QString::number(sequence) + QStringLiteral(", schedulerKind=") + schedulerKind
        + QStringLiteral(", fallbackKind=") + valueText(fallbackKind) + QStringLiteral(", candidateCount=")
        + QString::number(candidateCount) + QLatin1Char(')');
}

ScenarioPolicyStatus ScenarioPolicyStatus::fromJson(const Json& doc)
{
    return { text(doc, "policy_id"), integer(doc, "schema_version"), integer(doc, "sequence"), integer(doc, "active_since_unix"),
        text(doc, "scheduler_kind"), integer(doc, "candidate_count"), optionalText(doc, "fallback_kind") };
}
