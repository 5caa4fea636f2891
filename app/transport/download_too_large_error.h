#pragma once

#include "app/runtime/app_error.h"

// A download declared or sent more body bytes than its request's cap; what was read is
// dropped. status is that of the response, 0 when it was cut off before its head.
class DownloadTooLargeError : public AppError {
public:
    DownloadTooLargeError(qint64 cap, int status)
        : AppError(QStringLiteral("download_too_large"), QStringLiteral("download larger than %1 bytes").arg(cap))
        , m_status(status)
    {
    }
    int status() const { return m_status; }

private:
    int m_status;
};
