/*
 * Reads one persona row from JSON and gives it a hash and a log text, with the field helpers of
 * StatusRecordFields doing the conversions.
 */
#include "app/core/flow_persona_status.h"

#include "app/core/status_record_fields.h"

using namespace StatusRecordFields;

size_t FlowPersonaStatus::hash() const
{
    // Covers all seven fields that the defaulted operator== compares; a field added to the struct
    // belongs here too.
    return hashAll(personaId, schemaVersion, sequence, activeSinceUnix, personaKind, appliesToOutboundTags, priority);
}

QString FlowPersonaStatus::toString() const
{
    // activeSinceUnix is not printed, so two unequal rows can give the same text.
    return QStringLiteral("FlowPersonaStatus(personaId=") + personaId + QStringLiteral(", schemaVersion=") + QString::number(schemaVersion)
        + QStringLiteral(", sequence=") + QString::number(sequence) + QStringLiteral(", personaKind=") + personaKind
        + QStringLiteral(", priority=") + valueText(priority) + QStringLiteral(", appliesToOutboundTags=") + listText(appliesToOutboundTags)
        + QLatin1Char(')');
}

FlowPersonaStatus FlowPersonaStatus::fromJson(const Json& doc)
{
    // The values fill the struct by position. Swapping two reads of the same type, such as
    // schema_version and sequence, would still compile.
    return { text(doc, "persona_id"), integer(doc, "schema_version"), integer(doc, "sequence"), integer(doc, "active_since_unix"),
        text(doc, "persona_kind"), texts(doc, "applies_to_outbound_tags"), optionalInteger(doc, "priority") };
}
