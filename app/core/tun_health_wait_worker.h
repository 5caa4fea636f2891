#pragma once

// The long-lived worker that waits on the core's TUN health counter. It opens the core by
// path, reads the current fault sequence as its baseline, says it is ready, and then
// blocks in zyn_tun_health_wait (baseline, waitMs) again and again; each time the number
// differs it reports one fault and takes the new number. A stop takes effect once the
// wait in progress returns. Any failure reports one error and ends the worker.
//
// Threads: the worker runs on a thread of its own and shares only the Control with the
// main thread. Messages and the exit notice are delivered on the main thread, in order,
// and only while the main side still listens (see Control::close()).

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class TunHealthWaitWorker {
public:
    enum class MessageKind { ready, fault, error };
    struct Message {
        MessageKind kind = MessageKind::ready;
        QString error; // error
    };

    class Control {
    public:
        // Asks the worker to leave after its current wait.
        void requestStop() { m_stop = true; }
        bool stopRequested() const { return m_stop; }
        // Completed health waits so far.
        int waits() const { return m_waits; }

        // Main thread: stops delivering messages and the exit notice.
        void close()
        {
            onMessage = nullptr;
            onExit = nullptr;
        }

    private:
        friend class TunHealthWaitWorker;
        std::atomic<bool> m_stop { false };
        std::atomic<int> m_waits { 0 };
        // Main thread only.
        std::function<void(const Message&)> onMessage;
        std::function<void()> onExit;
    };

    static constexpr uint32_t kWaitMs = 5000;

    // Starts the worker. onMessage and onExit run on the main thread.
    static std::shared_ptr<Control> start(
        const QString& libraryPath, std::function<void(const Message&)> onMessage, std::function<void()> onExit, uint32_t waitMs = kWaitMs);

private:
    static void run(QString libraryPath, std::shared_ptr<Control> control, uint32_t waitMs);
};
