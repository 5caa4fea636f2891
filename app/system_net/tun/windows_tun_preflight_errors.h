#pragma once

// The two refusals of a TUN connect before the core starts. The connection error texts
// recognise the administrator case by the words "administrator privileges".

#include "app/runtime/app_error.h"

class WindowsTunRequiresAdminException : public AppError {
public:
    WindowsTunRequiresAdminException()
        : AppError(QStringLiteral("windows_tun_requires_admin"),
            QStringLiteral("Windows TUN mode requires administrator privileges; current process is asInvoker"))
    {
    }
    static QString textForm()
    {
        return QStringLiteral(
            "WindowsTunRequiresAdminException: Windows TUN mode requires administrator privileges; current process is asInvoker");
    }
};

class WindowsTunArm64UnsupportedException : public AppError {
public:
    WindowsTunArm64UnsupportedException()
        : AppError(QStringLiteral("windows_tun_arm64_unsupported"),
            QStringLiteral(
                "TUN mode is not supported on Windows ARM64 (wintun.dll is amd64-only and its kernel-mode driver cannot be emulated)"))
    {
    }
    static QString textForm()
    {
        return QStringLiteral(
            "WindowsTunArm64UnsupportedException: TUN mode is not supported on Windows ARM64 (wintun.dll is amd64-only and "
            "its kernel-mode driver cannot be emulated)");
    }
};
