#pragma once

// The current upload and download rate of every outbound of the running core, in bytes
// per second by outbound tag, from the local daemon's snapshots. Runs while a tunnel is
// connected: connect starts it, the disconnect path stops it. Start and stop never
// overlap: each is chained behind the previous one. A daemon that fails to start disables
// the rates for the rest of the process.
//
// Threads: main thread. ratesChanged is emitted synchronously whenever the map changes.

#include "app/core/cored_client.h"
#include "app/core/traffic_snapshot.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class CoredTrafficStream;

struct TagTrafficRate {
    double uploadRate = 0;
    double downloadRate = 0;

    bool operator==(const TagTrafficRate&) const = default;
};

class CoredTrafficRate : public QObject {
    Q_OBJECT
public:
    explicit CoredTrafficRate(CoredClient::BindingsProvider bindings, QObject* parent = nullptr);
    ~CoredTrafficRate() override;

    static CoredTrafficRate& instance();

    Future<void> start();
    // stopDaemon: also stops the daemon through the core.
    Future<void> stop(bool stopDaemon);

    const QList<std::pair<QString, TagTrafficRate>>& rates() const { return m_rates; }
    std::optional<TagTrafficRate> rateFor(const QString& tag) const;
    bool running() const { return m_running; }
    bool disabled() const { return m_disabled; }
    CoredClient* client() const { return m_client; }

    // One snapshot of the stream: the first only anchors; each later one replaces the
    // rates with those since the anchor (a counter that went back gives 0).
    void update(const TrafficSnapshot& snapshot);

signals:
    void ratesChanged();

private:
    QCoro::Task<void> startTask();
    QCoro::Task<void> stopTask(bool stopDaemon);
    Future<void> chain(std::function<Future<void>()> operation);
    void reset();
    void clearRates();

    CoredClient::BindingsProvider m_bindings;
    CoredClient* m_client = nullptr;
    CoredTrafficStream* m_subscription = nullptr;
    std::optional<TrafficSnapshot> m_anchor;
    QList<std::pair<QString, TagTrafficRate>> m_rates;
    bool m_running = false;
    bool m_startedOnce = false;
    Future<void> m_chain = Future<void>::ready();
    bool m_disabled = false;
};
