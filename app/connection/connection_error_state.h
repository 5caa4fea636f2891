#pragma once

// The last connection error of the process, which the support chat attaches to a new
// conversation. Lives on the main thread.

#include <QDateTime>
#include <QString>

#include <optional>

class Clock;

class ConnectionErrorState {
public:
    static ConnectionErrorState& instance();
    explicit ConnectionErrorState(Clock& clock);

    // Classifies reason and message (reason first, joined with " | ") and keeps the outcome;
    // the status stays as it was.
    void record(const QString& message, const QString& reason = {}, const QString& detail = {});
    void markConnected();

    const std::optional<QString>& reason() const { return m_reason; }
    const std::optional<QString>& code() const { return m_code; }
    const std::optional<QString>& message() const { return m_message; }
    const std::optional<QString>& detail() const { return m_detail; }
    const std::optional<QDateTime>& failedAt() const { return m_failedAt; }
    const std::optional<QString>& status() const { return m_status; }

private:
    Clock& m_clock;
    std::optional<QString> m_reason;
    std::optional<QString> m_code;
    std::optional<QString> m_message;
    std::optional<QString> m_detail;
    std::optional<QDateTime> m_failedAt;
    std::optional<QString> m_status;
};
