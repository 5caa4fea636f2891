#pragma once

// The failures of the system proxy and TUN code. Logs and the user-visible degraded reason
// show textForm(); decisions go by type.

#include "app/runtime/app_error.h"

#include <exception>

// A stored record or a value read back that does not have the expected shape.
class SystemNetFormatError : public AppError {
public:
    explicit SystemNetFormatError(const QString& message)
        : AppError(QStringLiteral("system_net_format"), message)
    {
    }
};

// A system state the operation cannot accept (a mismatch after a write, a changed setting).
class SystemNetStateError : public AppError {
public:
    explicit SystemNetStateError(const QString& message)
        : AppError(QStringLiteral("system_net_state"), message)
    {
    }
};

// A registry call that failed, with the Win32 code it returned.
class WindowsRegistryException : public AppError {
public:
    WindowsRegistryException(const QString& message, long win32Code)
        : AppError(QStringLiteral("windows_registry"), message)
        , m_win32Code(win32Code)
    {
    }
    long win32Code() const noexcept { return m_win32Code; }

private:
    long m_win32Code;
};

// A WinInet or RAS call that failed.
class WindowsWinInetException : public AppError {
public:
    explicit WindowsWinInetException(const QString& message)
        : AppError(QStringLiteral("windows_wininet"), message)
    {
    }
};

// A platform library or one of its functions could not be bound.
class NativeBindingError : public AppError {
public:
    explicit NativeBindingError(const QString& message)
        : AppError(QStringLiteral("native_binding"), message)
    {
    }
};

// The text form of an error for logs: "WindowsRegistryException(<code>): <message>",
// "WindowsWinInetException: <message>", the message of other application errors.
QString systemNetErrorText(const std::exception_ptr& error);
QString systemNetErrorText(const std::exception& error);
// The error's class name, for log lines that name the kind of failure only.
QString systemNetErrorType(const std::exception& error);
