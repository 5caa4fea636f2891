#include "app/startup/early_start.h"

#include "app/log/quiet_message_handler.h"
#include "app/platform/crypto.h"
#include "app/platform/preferences_location.h"
#include "app/storage/key_derivation_prefetch.h"

#include <QCoreApplication>
#include <QThread>

#include <thread>

namespace EarlyStart {

namespace {

// A jthread: were the process to end without settle(), its destructor still joins.
std::jthread& sideThread()
{
    static std::jthread thread;
    return thread;
}

} // namespace

void begin(std::function<void()> side)
{
    // Qt takes the first thread that asks for its thread data as the main thread; were it one
    // of the early threads, Qt's main thread would be gone once that thread ends.
    QThread::currentThread();
    QuietMessageHandler::install(); // before Qt starts: nothing private reaches stderr
    QCoreApplication::setApplicationName(QStringLiteral("velmora")); // names the data directory
    KeyDerivationPrefetch::process().start(PreferencesLocation::path());
    sideThread() = std::jthread([side = std::move(side)] {
        if (side)
            side();
        // OpenSSL's configuration and algorithm tables, which a first start (with no key to
        // derive ahead) needs as well.
        Crypto::warmUp();
    });
}

void settle()
{
    if (sideThread().joinable())
        sideThread().join();
    KeyDerivationPrefetch::process().settle();
}

} // namespace EarlyStart
