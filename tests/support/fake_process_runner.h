#pragma once

#include "app/platform/process_runner.h"

#include <stdexcept>

// Records each run and answers the result the test set, or fails to start.
class FakeProcessRunner final : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
    };
    QList<Call> calls;
    ProcessResult result;
    bool cannotStart = false;

    Future<ProcessResult> run(const QString& program, const QStringList& arguments) override
    {
        calls.append({ program, arguments });
        if (cannotStart)
            return Future<ProcessResult>::failed(std::make_exception_ptr(std::runtime_error("powershell: not found")));
        return Future<ProcessResult>::ready(result);
    }
};
