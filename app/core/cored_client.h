#pragma once

// The application's side of the core's local traffic daemon on 127.0.0.1: finds a running
// daemon or asks the core to start one, signs every request with the two HMAC headers when
// TARNWELL_CORED_HMAC_SECRET holds a key (read once at construction, never logged), polls
// "/api/v1/traffic" and opens the "/api/v1/traffic/ws" push feed. trafficStream() turns the
// feed into one stream of snapshots (cored_traffic_stream.h).
//
// Threads: main thread. The daemon exports are quick calls made there.

#include "app/core/cored_failure.h"
#include "app/core/traffic_snapshot.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class KilnFfiBindings;
class QWebSocket;
class CoredTrafficStream;

class CoredClient : public QObject {
    Q_OBJECT
public:
    using BindingsProvider = std::function<KilnFfiBindings&()>;

    explicit CoredClient(BindingsProvider bindings, QObject* parent = nullptr);
    ~CoredClient() override;

    // The three daemon exports are bound and the capabilities' "cored" block says
    // "embedded_supported": true.
    bool isEmbeddedSupported() const;
    // None once a daemon is known and its port stored; never fails.
    Future<std::optional<CoredFailure>> start();
    // Stops the daemon through the core when this client started or found one.
    Future<void> stop();
    // Forgets the daemon and drops the HTTP client; no call into the core.
    void close();

    // {"X-Cored-Timestamp", "X-Cored-Auth"} for a GET of path; empty without a key.
    QMap<QString, QString> authHeaders(const QString& path) const;
    // Throws CoredFailure (daemon not running) without a port.
    QUrl trafficUri() const;
    // A WebSocket to the push feed, owned by the caller; it connects (or fails) later.
    QWebSocket* openWebSocket(QObject* owner);
    // One poll, within 3 s. Throws CoredFailure, or the decoder's error for a bad document.
    Future<TrafficSnapshot> fetchSnapshot();
    // A new stream; cancelling it closes it. Owned by the caller.
    CoredTrafficStream* trafficStream(QObject* owner);

    bool started() const { return m_started; }
    int listeningPort() const { return m_port; }
    KilnFfiBindings& bindings() const { return m_bindings(); }

private:
    QCoro::Task<TrafficSnapshot> fetchSnapshotTask();

    std::optional<QString> m_hmacKey;
    BindingsProvider m_bindings;
    bool m_closed = false;
    bool m_started = false;
    int m_port = -1;
};
