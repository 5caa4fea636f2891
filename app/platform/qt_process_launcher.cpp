#include "app/platform/qt_process_launcher.h"

#include "app/platform/process_error.h"

#include <QCoreApplication>
#include <QProcess>

namespace {

class QtChildProcess final : public ChildProcess {
public:
    QtChildProcess() = default;
    ~QtChildProcess() override
    {
        // Only reached once the program has ended (or never started): nothing is killed here.
        m_process.disconnect();
    }

    void start(const ProcessCommand& entry, std::shared_ptr<QtChildProcess> self)
    {
        // Kept alive until the program has exited, whoever still holds the handle.
        m_self = std::move(self);
        m_process.setProgram(entry.program);
        m_process.setArguments(entry.arguments);
        m_process.setProcessEnvironment(entry.environment);
        m_process.setInputChannelMode(QProcess::ManagedInputChannel);
        QObject::connect(&m_process, &QProcess::finished, &m_process, [this](int code, QProcess::ExitStatus status) {
            ProcessOutput output;
            output.crashed = status == QProcess::CrashExit;
            output.exitCode = output.crashed ? -1 : code;
            output.standardOutput = m_process.readAllStandardOutput();
            output.standardError = m_process.readAllStandardError();
            settle([&] { m_done.complete(std::move(output)); });
        });
        QObject::connect(&m_process, &QProcess::errorOccurred, &m_process,
            [this, program = entry.program, args = entry.arguments](QProcess::ProcessError error) {
                if (error != QProcess::FailedToStart)
                    return;
                const QString message = m_process.errorString();
                settle([&] { m_done.failWith(ProcessError(QString::fromLatin1(ProcessError::kStartFailed), program, args, message)); });
            });
        m_process.start();
        m_process.closeWriteChannel();
    }

    Future<ProcessOutput> finished() const override { return m_done.future(); }
    bool hasFinished() const override { return m_done.isCompleted(); }
    void terminate() override
    {
        if (m_process.state() != QProcess::NotRunning)
            m_process.terminate();
    }
    void kill() override
    {
        if (m_process.state() != QProcess::NotRunning)
            m_process.kill();
    }

private:
    template <typename Fn> void settle(Fn&& fn)
    {
        if (m_done.isCompleted())
            return;
        fn();
        // Let go of ourselves once the signal handler has returned.
        // (Not with m_process as the context: the call must not run inside its own receiver.)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [keep = std::move(m_self)]() mutable { keep.reset(); }, Qt::QueuedConnection);
    }

    QProcess m_process;
    Completer<ProcessOutput> m_done;
    std::shared_ptr<QtChildProcess> m_self;
};

} // namespace

std::shared_ptr<ChildProcess> QtProcessLauncher::start(const ProcessCommand& entry)
{
    auto child = std::make_shared<QtChildProcess>();
    child->start(entry, child);
    return child;
}

ProcessLauncher& ProcessLauncher::system()
{
    static QtProcessLauncher launcher;
    return launcher;
}
