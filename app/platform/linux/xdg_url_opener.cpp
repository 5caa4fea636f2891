#include "app/platform/linux/xdg_url_opener.h"

#include "app/platform/sanitized_environment.h"
#include "app/runtime/timeout.h"

namespace {

QCoro::Task<bool> handedOver(Future<ProcessOutput> finished, Duration limit, Clock& clock)
{
    try {
        const Future<ProcessOutput> ended = withTimeout(finished, limit, clock);
        const ProcessOutput output = co_await ended;
        co_return !output.crashed && output.exitCode == 0;
    } catch (const TimeoutError&) {
        co_return true;
    } catch (...) {
        co_return false; // xdg-open could not be started
    }
}

} // namespace

UrlOpener& UrlOpener::system()
{
    static XdgUrlOpener opener;
    return opener;
}

XdgUrlOpener::XdgUrlOpener(ProcessLauncher& launcher, Clock& clock)
    : m_launcher(launcher)
    , m_clock(clock)
{
}

Future<bool> XdgUrlOpener::open(const QUrl& url)
{
    if (!url.isValid())
        return Future<bool>::ready(false);
    const std::shared_ptr<ChildProcess> child
        = m_launcher.start(ProcessCommand { QStringLiteral("xdg-open"), { url.toString(QUrl::FullyEncoded) }, sanitizedEnvironment() });
    return toFuture(handedOver(child->finished(), handOverLimit, m_clock));
}
