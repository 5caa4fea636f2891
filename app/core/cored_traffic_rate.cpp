#include "app/core/cored_traffic_rate.h"

#include "app/core/cored_traffic_stream.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"

#include <algorithm>

namespace {

void rateLog(const QString& line)
{
    appLog(QStringLiteral("[CoredTrafficRate] ") + line);
}

constexpr qint64 kMaxDelta = qint64(1) << 62;

} // namespace

CoredTrafficRate::CoredTrafficRate(CoredClient::BindingsProvider bindings, QObject* parent)
    : QObject(parent)
    , m_bindings(std::move(bindings))
{
}

CoredTrafficRate::~CoredTrafficRate() = default;

CoredTrafficRate& CoredTrafficRate::instance()
{
    static CoredTrafficRate* rate = new CoredTrafficRate([]() -> KilnFfiBindings& { return KilnFfiBindings::instance(); });
    return *rate;
}

std::optional<TagTrafficRate> CoredTrafficRate::rateFor(const QString& tag) const
{
    for (const auto& [name, rate] : m_rates)
        if (name == tag)
            return rate;
    return std::nullopt;
}

Future<void> CoredTrafficRate::chain(std::function<Future<void>()> operation)
{
    Completer<void> result;
    Completer<void> next;
    Future<void> previous = m_chain;
    m_chain = next.future();
    previous.onReady([operation = std::move(operation), result, next]() mutable {
        Future<void> run;
        try {
            run = operation();
        } catch (...) {
            run = Future<void>::failed(std::current_exception());
        }
        run.onReady([run, result, next]() mutable {
            next.complete(); // a failure reaches only this call's caller
            forwardOutcome(run, result);
        });
    });
    return result.future();
}

Future<void> CoredTrafficRate::start()
{
    return chain([this] { return toFuture(startTask()); });
}

Future<void> CoredTrafficRate::stop(bool stopDaemon)
{
    return chain([this, stopDaemon] { return toFuture(stopTask(stopDaemon)); });
}

QCoro::Task<void> CoredTrafficRate::startTask()
{
    if (m_running || m_disabled)
        co_return;
    if (!m_client)
        m_client = new CoredClient(m_bindings, this);
    if (!m_client->isEmbeddedSupported()) {
        rateLog(QStringLiteral("capability missing — staying idle"));
        co_return;
    }
    QPointer<CoredClient> client(m_client);
    const std::optional<CoredFailure> failure = co_await m_client->start();
    if (failure) {
        m_disabled = true;
        rateLog(QStringLiteral("cored start failed: ") + failure->toString()
            + QStringLiteral(" — disabling for the rest of this session (will retry on next app launch in case kernel fixes the underlying "
                             "issue)"));
        co_return;
    }
    if (!client)
        co_return;
    m_anchor.reset();
    m_subscription = m_client->trafficStream(this);
    m_subscription->listen([this](const TrafficSnapshot& snapshot) { update(snapshot); },
        [this](std::exception_ptr error) {
            rateLog(QStringLiteral("stream error: ") + describeException(error)
                + QStringLiteral(" — resetting state so a future start() can bring it back up"));
            reset();
        },
        [this] {
            rateLog(QStringLiteral("stream closed by pump (drained)"));
            reset();
        });
    m_running = true;
    m_startedOnce = true;
    rateLog(QStringLiteral("started"));
}

void CoredTrafficRate::update(const TrafficSnapshot& snapshot)
{
    const std::optional<TrafficSnapshot> previous = m_anchor;
    m_anchor = snapshot;
    if (!previous)
        return; // the first snapshot only anchors
    const qint64 dt = snapshot.snapshotAtUnix - previous->snapshotAtUnix;
    if (dt <= 0)
        return;
    QList<std::pair<QString, TagTrafficRate>> rates;
    for (const auto& [tag, counters] : snapshot.perTag) {
        const TagTrafficCounters* before = previous->counters(tag);
        if (!before) {
            rates.append({ tag, TagTrafficRate {} });
            continue;
        }
        // A counter that went backwards gives 0 for this update.
        const qint64 up = std::clamp<qint64>(counters.uploadBytes - before->uploadBytes, 0, kMaxDelta);
        const qint64 down = std::clamp<qint64>(counters.downloadBytes - before->downloadBytes, 0, kMaxDelta);
        rates.append({ tag, TagTrafficRate { double(up) / double(dt), double(down) / double(dt) } });
    }
    m_rates = rates;
    emit ratesChanged();
}

void CoredTrafficRate::reset()
{
    m_running = false;
    if (m_subscription) {
        CoredTrafficStream* old = m_subscription;
        m_subscription = nullptr;
        old->cancel();
        old->deleteLater();
    }
    m_anchor.reset();
    clearRates();
}

void CoredTrafficRate::clearRates()
{
    if (m_rates.isEmpty())
        return;
    m_rates.clear();
    emit ratesChanged();
}

QCoro::Task<void> CoredTrafficRate::stopTask(bool stopDaemon)
{
    if (!m_running && !m_startedOnce)
        co_return;
    m_running = false;
    if (m_subscription) {
        CoredTrafficStream* old = m_subscription;
        m_subscription = nullptr;
        co_await old->cancel();
        old->deleteLater();
    }
    m_anchor.reset();
    clearRates();
    if (m_client) {
        CoredClient* client = m_client;
        m_client = nullptr;
        if (stopDaemon)
            co_await client->stop();
        client->close();
        client->deleteLater();
    }
    rateLog(QStringLiteral("stopped"));
}
