#include "app/core/pending_tun_reconnect.h"

#include "app/core/core_document_readers.h"
#include "app/log/secure_logger.h"
#include "app/platform/preferences_store.h"
#include "app/runtime/spawn.h"

namespace PendingTunReconnect {

namespace {

QCoro::Task<std::optional<Json>> takeTask(
    std::shared_ptr<PreferencesStore> store, QString airportId, qint64 nowMs, std::function<bool()> stillWanted)
{
    if (!stillWanted())
        co_return std::nullopt;
    const QString key = QString::fromLatin1(kPreferenceKey);
    std::optional<QString> text;
    try {
        text = store->getString(key);
    } catch (const PreferenceTypeError&) {
        text.reset(); // a value of another type counts as absent
    }
    if (!text || text->isEmpty())
        co_return std::nullopt;
    std::optional<Json> record;
    try {
        Json decoded = parseJsonOrThrow(text->toStdString());
        if (decoded.is_object()) {
            record = decoded;
            const std::optional<qint64> createdAt = CoreDocument::optionalInt(CoreDocument::member(decoded, "createdAt"));
            const std::optional<QString> forAirport = CoreDocument::optionalText(CoreDocument::member(decoded, "airportId"));
            if (createdAt && nowMs - *createdAt > 300000) {
                appLog(QStringLiteral("[KilnCore] Ignoring stale pending TUN reconnect request older than 5 minutes"));
                record.reset();
            } else if (forAirport && !forAirport->isEmpty() && *forAirport != airportId.trimmed()) {
                appLog(QStringLiteral("[KilnCore] Ignoring pending TUN reconnect for different airport: ") + *forAirport);
                record.reset();
            }
        }
    } catch (const std::exception& e) {
        appLog(QStringLiteral("[KilnCore] Failed to parse pending TUN reconnect request: ") + QString::fromUtf8(e.what()));
        record.reset();
    }
    if (!stillWanted())
        co_return std::nullopt;
    co_await store->remove(key);
    co_return record;
}

} // namespace

Future<std::optional<Json>> take(
    std::shared_ptr<PreferencesStore> store, QString airportId, qint64 nowMs, std::function<bool()> stillWanted)
{
    return toFuture(takeTask(std::move(store), std::move(airportId), nowMs, std::move(stillWanted)));
}

} // namespace PendingTunReconnect
