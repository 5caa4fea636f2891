#pragma once

// A device operation the service refused, as the device manager needs to tell refusals
// apart: the service's code, whether that code came from a reply that passed every check
// (only such a code is the service's own word), and whether it is the unverified outer
// form of the device-limit refusal. The query layer's errors are translated into this at
// the one adapter that calls it.

#include "app/runtime/app_error.h"

class DeviceServiceError : public AppError {
public:
    enum class Origin {
        verifiedReply, // the code is the service's authenticated inner reply
        unverified, // an HTTP, outer or transport failure, or a reply that failed its checks
        outerDeviceLimit, // the outer, unverified reply said the device limit is reached
    };

    DeviceServiceError(const QString& message, qint64 serviceCode, Origin origin)
        : AppError(QStringLiteral("device_service"), message)
        , m_serviceCode(serviceCode)
        , m_origin(origin)
    {
    }

    qint64 serviceCode() const noexcept { return m_serviceCode; }
    Origin origin() const noexcept { return m_origin; }
    bool verified() const noexcept { return m_origin == Origin::verifiedReply; }
    bool isVerified(qint64 code) const noexcept { return verified() && m_serviceCode == code; }

private:
    qint64 m_serviceCode;
    Origin m_origin;
};
