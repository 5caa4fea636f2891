#pragma once

// A child program that could not be started, failed or ran out of time: the program, its
// arguments and a message for logs. The code says which (start, exit or time-out).

#include "app/runtime/app_error.h"

#include <QStringList>

class ProcessError : public AppError {
public:
    static constexpr char kStartFailed[] = "process_start_failed";
    static constexpr char kFailed[] = "process_failed";
    static constexpr char kTimedOut[] = "process_timed_out";

    ProcessError(const QString& code, QString program, QStringList arguments, const QString& message)
        : AppError(code, message)
        , m_program(std::move(program))
        , m_arguments(std::move(arguments))
    {
    }

    const QString& program() const noexcept { return m_program; }
    const QStringList& arguments() const noexcept { return m_arguments; }
    bool startFailed() const { return code() == QLatin1String(kStartFailed); }
    bool timedOut() const { return code() == QLatin1String(kTimedOut); }

private:
    QString m_program;
    QStringList m_arguments;
};
