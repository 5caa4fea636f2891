#pragma once

#include <QString>

#include <exception>
#include <string>

// Base of the application's typed errors: a stable code for logic and logs, a message for people.
// Services catch these at the boundary that owns them.
class AppError : public std::exception {
public:
    AppError(QString code, QString message)
        : m_code(std::move(code))
        , m_message(std::move(message))
        , m_what((m_code + QStringLiteral(": ") + m_message).toStdString())
    {
    }

    const QString& code() const noexcept { return m_code; }
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_what.c_str(); }

    // The trace identifier of the request this error ended, when one was attached on its way
    // out (empty otherwise). Travels with every copy of the error.
    const QString& traceId() const noexcept { return m_traceId; }
    void setTraceId(const QString& id) const { m_traceId = id; }

private:
    QString m_code;
    QString m_message;
    std::string m_what;
    mutable QString m_traceId;
};

// A wait that ran out. The operation behind it was not cancelled and may still complete.
class TimeoutError : public AppError {
public:
    explicit TimeoutError(const QString& message = QStringLiteral("operation timed out"))
        : AppError(QStringLiteral("timeout"), message)
    {
    }
};

// A caller passed a value the operation cannot take; name says which argument.
class ArgumentError : public AppError {
public:
    ArgumentError(const QString& name, const QString& message)
        : AppError(QStringLiteral("invalid_argument"), message)
        , m_name(name)
    {
    }
    const QString& name() const noexcept { return m_name; }

private:
    QString m_name;
};

// Describes an exception_ptr for logs without rethrowing at the call site.
QString describeException(const std::exception_ptr& error);
