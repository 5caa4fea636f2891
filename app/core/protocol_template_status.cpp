#include "app/core/protocol_template_status.h"

#include "app/core/status_record_fields.h"

using namespace StatusRecordFields;

size_t ProtocolTemplateStatus::hash() const
{
    return hashAll(templateId, schemaVersion, sequence, activeSinceUnix, requiredCapabilities);
}

QString ProtocolTemplateStatus::toString() const
{
    return QStringLiteral("ProtocolTemplateStatus(templateId=") + templateId + QStringLiteral(", schemaVersion=")
        + QString::number(schemaVersion) + QStringLiteral(", sequence=") + QString::number(sequence) + QStringLiteral(", activeSinceUnix=")
        + QString::number(activeSinceUnix) + QStringLiteral(", requiredCapabilities=") + listText(requiredCapabilities) + QLatin1Char(')');
}

ProtocolTemplateStatus ProtocolTemplateStatus::fromJson(const Json& doc)
{
    return { text(doc, "template_id"), integer(doc, "schema_version"), integer(doc, "sequence"), integer(doc, "active_since_unix"),
        texts(doc, "required_capabilities") };
}
