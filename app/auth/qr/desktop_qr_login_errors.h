#pragma once

// The errors of the desktop QR login; their message is shown to the user unchanged.

#include "app/runtime/app_error.h"

class DesktopQrLoginException : public AppError {
public:
    explicit DesktopQrLoginException(const QString& message, const QString& code = QStringLiteral("desktop_qr"))
        : AppError(code, message)
    {
    }
};

// The device key was no longer valid; reverified tells whether it could be renewed.
class DesktopQrKeyRecoveryException : public DesktopQrLoginException {
public:
    explicit DesktopQrKeyRecoveryException(bool reverified)
        : DesktopQrLoginException(reverified ? QStringLiteral("设备密钥已重新验证，请重新生成二维码")
                                             : QStringLiteral("设备密钥已失效，自动恢复未成功，请重启应用后重试"),
            QStringLiteral("desktop_qr_key"))
        , m_reverified(reverified)
    {
    }
    bool reverified() const noexcept { return m_reverified; }

private:
    bool m_reverified;
};

// The device, the airport, its configuration or the login generation moved on.
class DesktopQrBindingChangedException : public DesktopQrLoginException {
public:
    DesktopQrBindingChangedException()
        : DesktopQrLoginException(QStringLiteral("二维码所属设备、机场或登录代际已变化，请重新生成"), QStringLiteral("desktop_qr_binding"))
    {
    }
};
