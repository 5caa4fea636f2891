#pragma once

// Watches the core's TUN health after a connect: starts the health-wait worker once and
// turns its messages into calls of the fault and error callbacks. The worker's ready
// message counts as a fault too, so a check runs as soon as the watch begins.
//
// Threads: main thread. Callbacks run on the main thread, never after stop() or after
// the worker ended (done() is then complete).

#include "app/core/tun_health_wait_worker.h"
#include "app/runtime/future.h"

#include <QString>

#include <functional>
#include <memory>

class CoreFaultWatcher {
public:
    using ErrorCallback = std::function<void(const QString& error)>;

    CoreFaultWatcher(
        QString libraryPath, std::function<void()> onFault, ErrorCallback onError, uint32_t waitMs = TunHealthWaitWorker::kWaitMs);
    ~CoreFaultWatcher();
    CoreFaultWatcher(const CoreFaultWatcher&) = delete;
    CoreFaultWatcher& operator=(const CoreFaultWatcher&) = delete;

    // At most once, and not after stop().
    void start();
    // Tells the worker to leave after its current wait; nothing is called afterwards.
    void stop();

    bool isRunning() const { return m_started && !m_finished; }
    Future<void> done() const { return m_done.future(); }
    // The worker's control, for tests that count its waits.
    std::shared_ptr<TunHealthWaitWorker::Control> control() const { return m_control; }

private:
    void finish();

    QString m_libraryPath;
    std::function<void()> m_onFault;
    ErrorCallback m_onError;
    uint32_t m_waitMs;
    bool m_started = false;
    bool m_stopped = false;
    bool m_finished = false;
    std::shared_ptr<TunHealthWaitWorker::Control> m_control;
    Completer<void> m_done;
};
