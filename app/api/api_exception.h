#pragma once

#include "app/runtime/app_error.h"
#include "app/transport/encrypted_http_errors.h"

#include <string>

// The error handed to the users of QueryClientHolder in place of an EncryptedHttpException: its
// code, message, verified flag and reply status, under the same trace identifier.
class ApiException : public AppError {
public:
    explicit ApiException(const EncryptedHttpException& from)
        : AppError(QStringLiteral("api"), from.message())
        , m_code(from.serviceCode())
        , m_verified(from.serverVerified())
        , m_rejected(from.integrityFailure())
        , m_replyStatus(from.replyStatus())
        , m_problem(from.problem())
        , m_serviceMessage(from.serviceMessage())
        , m_text(QStringLiteral("ApiException(%1): %2").arg(from.serviceCode()).arg(from.message()).toStdString())
    {
        setTraceId(from.traceId());
    }

    // The encrypted API's error as the API client's, under the same trace identifier: the
    // service's business code counts as server-reported, a refused reply as rejected.
    static ApiException fromEncryptedHttp(const EncryptedHttpException& from) { return ApiException(from); }

    qint64 serviceCode() const noexcept { return m_code; }
    bool serverVerified() const noexcept { return m_verified; }
    bool serverReported() const noexcept { return m_verified; }
    bool responseRejected() const noexcept { return m_rejected; }
    const std::optional<int>& replyStatus() const noexcept { return m_replyStatus; }
    EncryptedHttpProblem problem() const noexcept { return m_problem; }
    const QString& serviceMessage() const noexcept { return m_serviceMessage; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    qint64 m_code;
    bool m_verified;
    bool m_rejected;
    std::optional<int> m_replyStatus;
    EncryptedHttpProblem m_problem;
    QString m_serviceMessage;
    std::string m_text;
};
