/*
 * Runs one TunHealthWaitWorker on the library and passes its messages on to the owner's callbacks.
 * A watcher can be started once, and not after stop(). The worker's end, a failed start and stop()
 * all lead to finish(), which closes the worker and completes m_done a single time.
 */
#include "app/core/core_fault_watcher.h"

#include "app/runtime/app_error.h"

CoreFaultWatcher::CoreFaultWatcher(QString libraryPath, std::function<void()> onFault, ErrorCallback onError, uint32_t waitMs)
    : m_libraryPath(std::move(libraryPath))
    , m_onFault(std::move(onFault))
    , m_onError(std::move(onError))
    , m_waitMs(waitMs)
{
}

CoreFaultWatcher::~CoreFaultWatcher()
{
    stop();
}

void CoreFaultWatcher::start()
{
    if (m_started || m_stopped)
        return;
    m_started = true;
    try {
        // The callbacks capture this; close() in finish() drops them before this goes.
        m_control = TunHealthWaitWorker::start(
            m_libraryPath,
            [this](const TunHealthWaitWorker::Message& message) {
                // Drops messages that arrive after finish(), when the owner no longer expects
                // callbacks.
                if (m_finished)
                    return;
                switch (message.kind) {
                case TunHealthWaitWorker::MessageKind::ready:
                    if (m_stopped)
                        m_control->requestStop();
                    else if (m_onFault)
                        m_onFault();
                    break;
                case TunHealthWaitWorker::MessageKind::fault:
                    if (m_onFault)
                        m_onFault();
                    break;
                case TunHealthWaitWorker::MessageKind::error:
                    if (m_onError)
                        m_onError(message.error);
                    break;
                }
            },
            [this] { finish(); }, m_waitMs);
    } catch (...) {
        // A start that throws is reported like a worker error and then finished, so m_done still
        // completes.
        if (m_onError)
            m_onError(describeException(std::current_exception()));
        finish();
    }
}

void CoreFaultWatcher::stop()
{
    m_stopped = true;
    // Null when start() never ran or threw.
    if (m_control)
        m_control->requestStop();
    finish();
}

void CoreFaultWatcher::finish()
{
    if (m_finished)
        return;
    // Set before close() and complete(), so a nested call to finish() returns at once.
    m_finished = true;
    if (m_control)
        m_control->close();
    m_done.complete();
}
