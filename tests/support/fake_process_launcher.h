#pragma once

// A process launcher for tests: each program name has a handler that answers a scripted
// reply (exit code, outputs, a start failure, a delay on the process clock, a program that
// never exits). Every start is recorded with its arguments and environment.

#include "app/platform/process_error.h"
#include "app/platform/process_launcher.h"
#include "app/runtime/clock.h"

#include <QHash>
#include <QList>

#include <functional>
#include <memory>

struct FakeProcessReply {
    int exitCode = 0;
    QByteArray standardOutput;
    QByteArray standardError;
    bool startFails = false;
    // Zero: exits at once (within start()).
    Duration runFor { 0 };
    // Never exits by itself; terminate() ends it unless ignoreTerminate, kill() always does.
    bool hangs = false;
    bool ignoreTerminate = false;

    // A program that never ends by itself; one that is not installed.
    static FakeProcessReply hanging()
    {
        FakeProcessReply reply;
        reply.hangs = true;
        return reply;
    }
    static FakeProcessReply missing()
    {
        FakeProcessReply reply;
        reply.startFails = true;
        return reply;
    }
};

class FakeProcessLauncher : public ProcessLauncher {
public:
    using Handler = std::function<FakeProcessReply(const ProcessCommand& entry)>;

    struct Started {
        ProcessCommand entry;
        int terminates = 0;
        int kills = 0;
    };

    std::shared_ptr<ChildProcess> start(const ProcessCommand& entry) override;

    // Replaces the handler of one program; programs without one fail to start.
    void handle(const QString& program, Handler handler) { m_handlers.insert(program, std::move(handler)); }
    void reply(const QString& program, FakeProcessReply reply)
    {
        handle(program, [reply](const ProcessCommand&) { return reply; });
    }

    const QList<std::shared_ptr<Started>>& started() const { return m_started; }
    QList<QStringList> argumentsOf(const QString& program) const;
    int startsOf(const QString& program) const { return static_cast<int>(argumentsOf(program).size()); }
    void clearStarted() { m_started.clear(); }

private:
    QHash<QString, Handler> m_handlers;
    QList<std::shared_ptr<Started>> m_started;
};
