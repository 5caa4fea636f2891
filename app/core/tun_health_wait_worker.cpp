/*
 * Runs a blocking native wait on a pool thread and turns each change of its number into a callback
 * queued on the main thread. start() puts the callbacks in a shared Control and hands it to both
 * the caller and run(), so it outlives whichever side lets go first. The worker touches only the
 * atomics; the callbacks are read on the main thread.
 */
#include "app/core/tun_health_wait_worker.h"

#include "app/platform/native_library.h"
#include "app/runtime/app_error.h"
#include "app/runtime/worker.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace {

// Runs fn on the main thread; dropped when the application is gone.
void postToMain(std::function<void()> fn)
{
    QObject* app = QCoreApplication::instance();
    if (app)
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

} // namespace

std::shared_ptr<TunHealthWaitWorker::Control> TunHealthWaitWorker::start(
    const QString& libraryPath, std::function<void(const Message&)> onMessage, std::function<void()> onExit, uint32_t waitMs)
{
    auto control = std::make_shared<Control>();
    control->onMessage = std::move(onMessage);
    control->onExit = std::move(onExit);
    workerPool().start([libraryPath, control, waitMs] { run(libraryPath, control, waitMs); });
    return control;
}

void TunHealthWaitWorker::run(QString libraryPath, std::shared_ptr<Control> control, uint32_t waitMs)
{
    auto post = [&control](Message message) {
        // The lambda holds its own reference to the Control and looks up the handler on delivery,
        // so close() also silences messages already queued.
        postToMain([control, message = std::move(message)] {
            if (auto& handler = control->onMessage)
                handler(message);
        });
    };
    try {
        const std::shared_ptr<NativeLibrary> lib = NativeLibrary::open(libraryPath);
        auto healthWait = lib->require<uint64_t (*)(uint64_t, uint32_t)>("zyn_tun_health_wait");
        uint64_t baseline = healthWait(0, 0); // the current number, without waiting
        post({ MessageKind::ready, {} });
        while (!control->stopRequested()) {
            const uint64_t sequence = healthWait(baseline, waitMs);
            control->m_waits += 1;
            // Compares for any difference, so a jump from 4 to 7 during one wait gives a single
            // fault.
            if (sequence != baseline) {
                post({ MessageKind::fault, {} });
                baseline = sequence;
            }
        }
    } catch (...) {
        post({ MessageKind::error, describeException(std::current_exception()) });
    }
    // Reached after a stop and after an error alike, and queued behind the last message.
    postToMain([control] {
        if (auto& handler = control->onExit)
            handler();
    });
}
