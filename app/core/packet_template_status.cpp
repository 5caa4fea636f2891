#include "app/core/packet_template_status.h"

#include "app/core/status_record_fields.h"

using namespace StatusRecordFields;

size_t PacketTemplateStatus::hash() const
{
    return hashAll(templateId, schemaVersion, sequence, activeSinceUnix, appliesTo, recordSizeMode, paddingMode);
}

QString PacketTemplateStatus::toString() const
{
    return QStringLiteral("PacketTemplateStatus(templateId=") + templateId + QStringLiteral(", schemaVersion=")
        + QString::number(schemaVersion) + QStringLiteral(", sequence=") + QString::number(sequence) + QStringLiteral(", recordSizeMode=")
        + recordSizeMode + QStringLiteral(", paddingMode=") + paddingMode + QStringLiteral(", appliesTo=") + listText(appliesTo)
        + QLatin1Char(')');
}

PacketTemplateStatus PacketTemplateStatus::fromJson(const Json& doc)
{
    return { text(doc, "template_id"), integer(doc, "schema_version"), integer(doc, "sequence"), integer(doc, "active_since_unix"),
        texts(doc, "applies_to"), text(doc, "record_size_mode"), text(doc, "padding_mode") };
}
