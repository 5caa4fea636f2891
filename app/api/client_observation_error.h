#pragma once

// The service did not take a client observation terminally: its reply was not an
// acknowledgement, its counts did not add up, or it rejected part of an event batch. The code
// says which; accepted and rejected are the reply's counts where it gave them.

#include "app/runtime/app_error.h"

#include <optional>

class ClientObservationError : public AppError {
public:
    static constexpr char kNotTerminal[] = "client_observation_not_terminal";
    static constexpr char kCrashCount[] = "client_observation_crash_count";
    static constexpr char kPartialInvalid[] = "client_observation_partial_invalid";
    // Counts add up and the rejected part is permanently rejected: sending the same events
    // again cannot succeed.
    static constexpr char kPermanentlyRejected[] = "client_observation_permanently_rejected";

    ClientObservationError(
        const char* code, const QString& message, std::optional<qint64> accepted = {}, std::optional<qint64> rejected = {})
        : AppError(QString::fromLatin1(code), message)
        , m_accepted(accepted)
        , m_rejected(rejected)
    {
    }

    bool permanentlyRejected() const { return code() == QLatin1String(kPermanentlyRejected); }
    std::optional<qint64> accepted() const { return m_accepted; }
    std::optional<qint64> rejected() const { return m_rejected; }

private:
    std::optional<qint64> m_accepted;
    std::optional<qint64> m_rejected;
};
