/*
 * Plays back scripted child processes in place of real ones. start() records the command, asks the
 * program's handler for a reply and passes that to a FakeChild, whose begin() picks the ending:
 * failure, exit at once, exit by timer, or none until a signal. Launcher and child share one
 * Started record, so signal counts reach the test even after the child has ended.
 */
#include "tests/support/fake_process_launcher.h"

namespace {

class FakeChild final : public ChildProcess {
public:
    FakeChild(FakeProcessReply reply, std::shared_ptr<FakeProcessLauncher::Started> record)
        : m_reply(std::move(reply))
        , m_record(std::move(record))
    {
    }

    void begin(const ProcessCommand& entry)
    {
        if (m_reply.startFails) {
            m_done.failWith(ProcessError(QString::fromLatin1(ProcessError::kStartFailed), entry.program, entry.arguments,
                QStringLiteral("No such file or directory")));
            return;
        }
        // m_done stays open, so finished() waits until terminate() or kill() completes it.
        if (m_reply.hangs)
            return;
        if (m_reply.runFor == Duration(0)) {
            exitWith(m_reply.exitCode, false);
            return;
        }
        Completer<ProcessOutput> done = m_done;
        FakeProcessReply reply = m_reply;
        // The callback holds copies of the completer and the reply instead of this, so it never
        // reaches into the child object.
        m_timer = Clock::instance().singleShot(m_reply.runFor, [done, reply]() mutable {
            done.complete(ProcessOutput { reply.exitCode, false, reply.standardOutput, reply.standardError });
        });
    }

    Future<ProcessOutput> finished() const override { return m_done.future(); }
    bool hasFinished() const override { return m_done.isCompleted(); }
    void terminate() override
    {
        // Counted even when ignoreTerminate leaves the child running.
        ++m_record->terminates;
        if (!m_reply.ignoreTerminate)
            exitWith(-1, true);
    }
    void kill() override
    {
        ++m_record->kills;
        exitWith(-1, true);
    }

private:
    void exitWith(int code, bool crashed)
    {
        // Cancelled first, so that a child ended early by a signal isn't completed again when
        // runFor elapses.
        m_timer.cancel();
        m_done.complete(ProcessOutput { code, crashed, m_reply.standardOutput, m_reply.standardError });
    }

    FakeProcessReply m_reply;
    std::shared_ptr<FakeProcessLauncher::Started> m_record;
    Completer<ProcessOutput> m_done;
    TimerHandle m_timer;
};

} // namespace

std::shared_ptr<ChildProcess> FakeProcessLauncher::start(const ProcessCommand& entry)
{
    auto record = std::make_shared<Started>(Started { entry, 0, 0 });
    // Recorded before the handler runs, so starts that fail are listed too.
    m_started << record;
    FakeProcessReply reply;
    const auto handler = m_handlers.constFind(entry.program);
    if (handler == m_handlers.cend())
        reply.startFails = true;
    else
        reply = (*handler)(entry);
    auto child = std::make_shared<FakeChild>(reply, record);
    child->begin(entry);
    return child;
}

QList<QStringList> FakeProcessLauncher::argumentsOf(const QString& program) const
{
    QList<QStringList> result;
    for (const auto& started : m_started) {
        if (started->entry.program == program)
            result << started->entry.arguments;
    }
    return result;
}
