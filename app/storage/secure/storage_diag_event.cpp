#include "app/storage/secure/storage_diag_event.h"

#include "app/platform/crypto.h"

std::optional<StorageDiagEvent> StorageDiagEvent::fromJson(const Json& event)
{
    if (!event.is_object())
        return std::nullopt;
    const auto reason = event.find("reason");
    const auto launch = event.find("launch_id");
    if (reason == event.end() || !reason->is_string() || launch == event.end() || !launch->is_string())
        return std::nullopt;
    StorageDiagEvent out;
    out.reason = toQString(reason->get<std::string>());
    const QString launchId = toQString(launch->get<std::string>());
    out.traceId = QStringLiteral("ss-") + launchId + QLatin1Char('-') + out.reason;
    const auto id = event.find("id");
    if (id != event.end() && id->is_string() && !id->get<std::string>().empty())
        out.eventId = eventIdFor(launchId, toQString(id->get<std::string>()), out.reason);
    const auto fields = event.find("fields");
    if (fields != event.end() && fields->is_object())
        out.fields = *fields;
    out.fields["launch_id"] = toJson(launchId);
    for (const char* key : { "event_time_utc", "app_version" }) {
        const auto value = event.find(key);
        if (value != event.end() && value->is_string())
            out.fields[key] = *value;
    }
    return out;
}

QString StorageDiagEvent::eventIdFor(const QString& launchId, const QString& id, const QString& reason)
{
    QByteArray input = QByteArrayLiteral("tarnwell/storage-diag/event/v1");
    for (const QString& part : { launchId, id, reason }) {
        input += '\0';
        input += part.toUtf8();
    }
    const QString h = Crypto::hex(Crypto::sha256(input));
    const int variantDigit = (QStringView(h).mid(16, 1).toInt(nullptr, 16) & 3) | 8;
    return QStringLiteral("event-") + h.mid(0, 8) + QLatin1Char('-') + h.mid(8, 4) + QStringLiteral("-4") + h.mid(13, 3) + QLatin1Char('-')
        + QString::number(variantDigit, 16) + h.mid(17, 3) + QLatin1Char('-') + h.mid(20, 12);
}

std::function<Future<bool>(const Json& event)> storageDiagnosticSink(StorageDiagReporter reporter)
{
    return [reporter](const Json& event) -> Future<bool> {
        const std::optional<StorageDiagEvent> converted = StorageDiagEvent::fromJson(event);
        if (!converted)
            return Future<bool>::ready(true);
        StorageDiagReport report;
        report.context = QStringLiteral("secure_storage");
        report.errorType = converted->reason;
        report.message = converted->reason;
        report.traceId = converted->traceId;
        report.details = converted->fields;
        report.source = QStringLiteral("secure_storage");
        report.eventId = converted->eventId;
        return reporter(report);
    };
}
