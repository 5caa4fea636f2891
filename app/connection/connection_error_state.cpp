#include "app/connection/connection_error_state.h"

#include "app/connection/connection_error_code.h"
#include "app/runtime/clock.h"

#include <QStringList>

namespace {

std::optional<QString> nonEmpty(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

ConnectionErrorState& ConnectionErrorState::instance()
{
    static ConnectionErrorState state(Clock::instance());
    return state;
}

ConnectionErrorState::ConnectionErrorState(Clock& clock)
    : m_clock(clock)
{
}

void ConnectionErrorState::record(const QString& message, const QString& reason, const QString& detail)
{
    QStringList parts;
    for (const QString& part : { reason, message })
        if (const auto value = nonEmpty(part))
            parts.append(*value);
    const ConnectionErrorCode classified = classifyConnectionError(parts.join(QStringLiteral(" | ")));
    m_reason = classified.reason;
    m_code = classified.code;
    m_message = nonEmpty(message) ? std::optional<QString>(message) : nonEmpty(reason) ? std::optional<QString>(reason) : std::nullopt;
    m_detail = nonEmpty(detail) ? std::optional<QString>(detail) : std::nullopt;
    m_failedAt = m_clock.wallNow();
}

void ConnectionErrorState::markConnected()
{
    m_reason.reset();
    m_code.reset();
    m_message.reset();
    m_detail.reset();
    m_failedAt.reset();
    m_status = QStringLiteral("connected");
}
