#include "app/egress/mirel_entry_quality.h"

#include "app/egress/mirel_relay_aggregate.h"
#include "app/log/log_redaction.h"
#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"

#include <QHash>

#include <vector>

MirelEntryQuality::MirelEntryQuality(Neighbours neighbours)
    : m_n(std::move(neighbours))
{
}

std::optional<QString> MirelEntryQuality::configOfReply(const Json& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    for (const char* key : { "mirel", "mirel_config", "mirel_config_json" }) {
        auto value = reply.find(key);
        if (value == reply.end() || value->is_null())
            continue;
        QString text;
        if (value->is_string()) {
            text = toQString(value->get<std::string>()).trimmed();
        } else {
            try {
                text = compactJsonText(*value);
            } catch (...) {
                return std::nullopt;
            }
        }
        return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
    }
    return std::nullopt;
}

void MirelEntryQuality::subscribeMirel()
{
    const std::optional<QString> config = m_n.configFromCache ? m_n.configFromCache() : std::nullopt;
    if (!config || config->isEmpty())
        return;
    if (!m_n.mirelExported()) {
        appLog(QStringLiteral("[KilnCore] Mirel config found in subscription cache, but current core binary does not export Mirel FFI"));
        return;
    }
    // The connect goes on whatever happens here.
    try {
        const int rc = m_n.subscribe(*config);
        if (rc != 0) {
            appLog(QStringLiteral("[KilnCore] mirelSubscribe failed: ") + QString::number(rc));
            return;
        }
        if (const std::optional<Json> status = m_n.status())
            appLog(QStringLiteral("[KilnCore] Mirel subscription initialized: ") + compactJsonText(*status));
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] mirelSubscribe failed: ") + redactSensitive(describeException(std::current_exception())));
    }
}

std::optional<Json> MirelEntryQuality::queryMirelStatusSafe()
{
    if (!m_n.mirelExported())
        return std::nullopt;
    try {
        return m_n.status();
    } catch (...) {
        appLog(QStringLiteral("[KilnCore] queryMirelStatus error: ") + redactSensitive(describeException(std::current_exception())));
        return std::nullopt;
    }
}

Json MirelEntryQuality::samplesOf(const std::optional<Json>& status)
{
    std::vector<MirelRelayAggregate> relays;
    QHash<QString, size_t> indexOf;
    for (const Json& arm : mirelArmsOf(status)) {
        const QString relayId = mirelArmRelayId(arm);
        if (relayId.isEmpty())
            continue;
        const qint64 successes = mirelArmCount(arm, "successes");
        const qint64 failures = mirelArmCount(arm, "failures");
        if (successes + failures < 1)
            continue;
        auto found = indexOf.constFind(relayId);
        if (found == indexOf.constEnd()) {
            found = indexOf.insert(relayId, relays.size());
            relays.push_back(MirelRelayAggregate { relayId });
        }
        relays[*found].add(failures, mirelArmLatency(arm), mirelArmSelected(arm), successes);
    }
    Json samples = Json::array();
    for (const MirelRelayAggregate& relay : relays)
        if (std::optional<Json> sample = relay.toSample())
            samples.push_back(std::move(*sample));
    return samples;
}

Future<bool> MirelEntryQuality::reportMirelEntryQuality()
{
    if (m_reportRunning || !m_n.connected())
        return Future<bool>::ready(true);
    return toFuture(reportTask());
}

QCoro::Task<bool> MirelEntryQuality::reportTask()
{
    m_reportRunning = true;
    std::exception_ptr failure;
    try {
        const Json samples = samplesOf(queryMirelStatusSafe());
        if (!samples.empty()) {
            Future<void> sending = m_n.sendReport(samples);
            co_await sending;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    m_reportRunning = false;
    if (!failure)
        co_return true;
    appLog(QStringLiteral("[KilnCore] Mirel entry quality report failed: ") + redactSensitive(describeException(failure)));
    co_return false;
}
