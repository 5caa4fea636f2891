#include "app/support/cs_chat_diagnostics.h"

#include "app/connection/connection_error_state.h"
#include "app/core/kiln_core_service.h"
#include "app/identity/device_fingerprint.h"
#include "app/log/log_redaction.h"

namespace {

std::optional<QString> present(const std::optional<QString>& value)
{
    if (!value || value->isEmpty())
        return std::nullopt;
    return value;
}

void putText(Json& object, const char* key, const std::optional<QString>& value)
{
    if (const auto v = present(value))
        object[key] = v->toStdString();
}

} // namespace

CsChatDiagnosticSources CsChatDiagnosticSources::production()
{
    CsChatDiagnosticSources s;
    s.osVersion = [] { return DeviceFingerprint::instance().osVersion(); };
    s.networkType = [] { return DeviceFingerprint::instance().networkType(); };
    s.connection = [] {
        const ConnectionErrorState& record = ConnectionErrorState::instance();
        return CsChatConnectionFacts { record.reason(), record.code(), record.message(), record.detail(), record.failedAt(),
            record.status() };
    };
    s.recentFlows = [](int limit) { return KilnCoreService::instance().fetchRecentFlowsJson(limit); };
    return s;
}

QCoro::Task<CsChatOpenFacts> collectCsChatOpenFacts(CsChatDiagnosticSources sources, std::optional<QString> pageNode)
{
    CsChatOpenFacts facts;
    try {
        facts.osVersion = present(sources.osVersion());
    } catch (...) {
    }
    try {
        facts.networkType = present(sources.networkType());
    } catch (...) {
    }
    const CsChatConnectionFacts connection = sources.connection();
    facts.node = present(pageNode) ? present(pageNode) : present(connection.nodeName);
    facts.errorClass = present(connection.reason);
    const std::optional<QString> status
        = present(connection.reason) ? std::optional<QString>(QStringLiteral("disconnected")) : connection.status;
    std::optional<QString> flows;
    try {
        const Future<std::optional<QString>> fetched = sources.recentFlows(kCsChatFlowLimit);
        const std::optional<QString> raw = co_await fetched;
        if (raw && !raw->isEmpty()) {
            // The destinations the user visited go out as the logs would keep them.
            const QString redacted = redactSensitive(*raw);
            if (redacted.size() <= kCsChatFlowsMaxChars)
                flows = redacted;
        }
    } catch (...) {
    }
    Json& context = facts.context;
    putText(context, "node_name", facts.node);
    putText(context, "network_type", facts.networkType);
    putText(context, "connection_status", status);
    putText(context, "last_error_message", connection.message);
    putText(context, "diagnostic_code", connection.code);
    if (connection.failedAt && connection.failedAt->isValid())
        context["failed_at"] = connection.failedAt->toSecsSinceEpoch();
    putText(context, "recent_flows", flows);
    co_return facts;
}
