#pragma once

// A device operation the service refused, as the device manager needs to tell refusals
// apart: the service's code, whether that code came from a reply that passed every check
// (only such a code is the service's own word), and whether it is the unverified outer
// form of the device-limit refusal. The query layer's errors are translated into this at
// the one adapter that calls it. A refusal the client itself words (a reply that failed a
// check, an outer refusal worded around the service's message) keeps its problem and the
// service's message, so the screens word it instead of showing the English diagnostic.

#include "app/runtime/app_error.h"
#include "app/transport/encrypted_http_errors.h"

class DeviceServiceError : public AppError {
public:
    enum class Origin {
        verifiedReply, // the code is the service's authenticated inner reply
        unverified, // an HTTP, outer or transport failure, or a reply that failed its checks
        outerDeviceLimit, // the outer, unverified reply said the device limit is reached
    };

    DeviceServiceError(const QString& message, qint64 serviceCode, Origin origin,
        EncryptedHttpProblem problem = EncryptedHttpProblem::serviceStated, const QString& serviceMessage = {})
        : AppError(QStringLiteral("device_service"), message)
        , m_serviceCode(serviceCode)
        , m_origin(origin)
        , m_problem(problem)
        , m_serviceMessage(serviceMessage)
    {
    }

    // A failure the transport describes itself (an HTTP status, no middleware left): its
    // message is an English diagnostic with nothing of the service in it.
    static DeviceServiceError transportFailure(const QString& diagnostic, qint64 code)
    {
        DeviceServiceError error(diagnostic, code, Origin::unverified);
        error.m_transportDiagnostic = true;
        return error;
    }

    qint64 serviceCode() const noexcept { return m_serviceCode; }
    Origin origin() const noexcept { return m_origin; }
    bool verified() const noexcept { return m_origin == Origin::verifiedReply; }
    bool isVerified(qint64 code) const noexcept { return verified() && m_serviceCode == code; }
    // serviceStated: message() is the service's own text; otherwise an English diagnostic.
    EncryptedHttpProblem problem() const noexcept { return m_problem; }
    const QString& serviceMessage() const noexcept { return m_serviceMessage; }
    bool isTransportDiagnostic() const noexcept { return m_transportDiagnostic; }

private:
    qint64 m_serviceCode;
    Origin m_origin;
    EncryptedHttpProblem m_problem;
    QString m_serviceMessage;
    bool m_transportDiagnostic = false;
};
