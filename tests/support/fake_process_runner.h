#pragma once

#include "app/platform/process_error.h"
#include "app/platform/process_runner.h"

// Records each run and answers the result the test set, or fails to start.
class FakeProcessRunner final : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
        QMap<QString, QString> extraEnvironment;
    };
    QList<Call> calls;
    ProcessOutput result;
    bool cannotStart = false;

    using ProcessRunner::run;
    Future<ProcessOutput> run(const QString& program, const QStringList& arguments, const QMap<QString, QString>& extraEnvironment) override
    {
        calls.append({ program, arguments, extraEnvironment });
        if (cannotStart)
            return Future<ProcessOutput>::failed(std::make_exception_ptr(ProcessError(
                QString::fromLatin1(ProcessError::kStartFailed), program, arguments, program + QStringLiteral(": not found"))));
        return Future<ProcessOutput>::ready(result);
    }
};
