#pragma once

// The errors of the encrypted request path.

#include "app/runtime/app_error.h"
#include "app/transport/operation_receipt.h"

#include <optional>
#include <string>

// What the client itself says about a refusal; the screens word every problem but
// serviceStated, whose message is the service's own (or the network stack's).
enum class EncryptedHttpProblem {
    serviceStated,
    // A reply that failed a check of the client.
    replySignatureInvalid,
    replyFieldsMissing,
    replyTimestampType,
    replyExpired,
    replyFieldsType,
    replyFieldsEncoding,
    replyIvLength,
    replyTagLength,
    replyDecryptionFailed,
    // An outer refusal the client words around the service's message.
    keyInvalid, // 1001
    alreadyProcessed, // 1003
    serviceDecryptionFailed, // 1004
    authenticationFailed, // 2002
    tooFrequent, // 2003
    // An inner refusal without a message.
    requestFailed,
};

// A refused request, reply or outer/inner service code. code is the service's outer or inner
// code, an HTTP status, 500 for a reply that failed a check, 0 when no candidate was left.
// serverVerified is set only for a code the service stated inside a reply that passed every
// check; a timestamp or integrity failure never counts as a statement of the service.
struct EncryptedHttpFlags {
    bool serverVerified = false;
    bool timestampRejected = false;
    bool integrityFailure = false;
    std::optional<OperationReceipt> operationReceipt;
    std::optional<int> replyStatus;
    std::optional<QString> replyBody;
};

class EncryptedHttpException : public AppError {
public:
    using Flags = EncryptedHttpFlags;

    // serviceMessage: for a problem the client words around the service's message, that message.
    EncryptedHttpException(const QString& message, qint64 code, Flags flags = {},
        EncryptedHttpProblem problem = EncryptedHttpProblem::serviceStated, const QString& serviceMessage = {})
        : AppError(QStringLiteral("encrypted_http"), message)
        , m_code(code)
        , m_flags(std::move(flags))
        , m_problem(problem)
        , m_serviceMessage(serviceMessage)
        , m_text(QStringLiteral("EncryptedHttpException(%1): %2").arg(code).arg(message).toStdString())
    {
    }

    qint64 serviceCode() const noexcept { return m_code; }
    EncryptedHttpProblem problem() const noexcept { return m_problem; }
    const QString& serviceMessage() const noexcept { return m_serviceMessage; }
    bool serverVerified() const noexcept { return m_flags.serverVerified; }
    bool timestampRejected() const noexcept { return m_flags.timestampRejected; }
    bool integrityFailure() const noexcept { return m_flags.integrityFailure; }
    const std::optional<OperationReceipt>& operationReceipt() const noexcept { return m_flags.operationReceipt; }
    const std::optional<int>& replyStatus() const noexcept { return m_flags.replyStatus; }
    const std::optional<QString>& replyBody() const noexcept { return m_flags.replyBody; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    qint64 m_code;
    Flags m_flags;
    EncryptedHttpProblem m_problem;
    QString m_serviceMessage;
    std::string m_text;
};

// Outer code 3001: the account has no free device slot.
class DeviceLimitReachedException : public AppError {
public:
    explicit DeviceLimitReachedException(const QString& message)
        : AppError(QStringLiteral("device_limit_reached"), message)
        , m_text(message.toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// Outer code 3002: this device was removed from the account.
class DeviceKickedException : public AppError {
public:
    explicit DeviceKickedException(const QString& message)
        : AppError(QStringLiteral("device_kicked"), message)
        , m_text(message.toStdString())
    {
    }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};
