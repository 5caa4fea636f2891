// The encrypted envelope's overhead per request: 1,000 sequential encrypted queries
// ("service.health", sealed, signed, posted, the reply checked and opened) to devservice,
// against 1,000 plain JSON posts of the same body to the same route of the same server, both
// over one kept-alive connection of the own HTTP client, in the same run. The plain post is
// refused by the service once it has found the session key, so both pay the same parsing and
// key lookup there; the difference is the envelope on both sides.
//
// Counters: plain_us and encrypted_us per request, overhead_us their difference.

#include "app/api/device_id_access.h"
#include "app/api/key_manager_access.h"
#include "app/api/middleware_manager.h"
#include "app/api/provider_core_access.h"
#include "app/api/request_scope.h"
#include "app/api/secure_storage_access.h"
#include "app/api/session_cache_access.h"
#include "app/runtime/spawn.h"
#include "app/storage/write_chain.h"
#include "app/transport/encrypted_http.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "app/transport/transport_log.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <chrono>

namespace {

constexpr int kRequests = 1000;
const QString kTenant = QStringLiteral("AIRPORT_3B71E9D04A62");

// Runs the event loop on the calling thread until the future is ready, which lets the coroutines
// and sockets behind it make progress. WaitForMoreEvents sleeps between events instead of
// spinning, so waiting does not burn processor time inside the measured loops.
template <typename T> T wait(Future<T> f)
{
    while (!f.isReady())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if constexpr (std::is_void_v<T>)
        f.result();
    else
        return f.result();
}

struct Session {
    QByteArray key;
    QString keyId;
};

// Hands out the one session that Service::open obtained. The key never changes during a run:
// refreshKey reports false, and there is no session token or account owner to add to a request.
class BenchKeys final : public KeyManagerAccess {
public:
    explicit BenchKeys(Session s)
        : m_s(std::move(s))
    {
    }
    QCoro::Task<QByteArray> getKey(bool) override { co_return QByteArray(m_s.key); }
    QCoro::Task<bool> refreshKey() override { co_return false; }
    QString keyId() const override { return m_s.keyId; }
    QCoro::Task<std::optional<QString>> sessionToken() override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> accountOwner() override { co_return std::nullopt; }
    QCoro::Task<void> commitSessionBundle(bool, qint64, std::optional<QString>) override { co_return; }

private:
    Session m_s;
};

// Storage with a device identifier and nothing else: other reads find nothing and writes are
// dropped, so no disk work enters the encrypted timing.
class BenchStorage final : public SecureStorageAccess {
public:
    QCoro::Task<void> ready() override { co_return; }
    QCoro::Task<std::optional<QString>> read(QString name) override
    {
        // The same identifier as in Service::open and in the plain headers, so the session and
        // both kinds of request name one device.
        co_return name == QLatin1String("device_id") ? std::optional<QString>(QStringLiteral("bench-device")) : std::nullopt;
    }
    QCoro::Task<void> write(QString, QString) override { co_return; }
    QCoro::Task<std::optional<Json>> readJson(QString) override { co_return std::nullopt; }
    QCoro::Task<void> writeJson(QString, Json) override { co_return; }
    QCoro::Task<void> remove(QString) override { co_return; }
    QCoro::Task<std::optional<Json>> readIdentitySlot(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> awaitReadyFor(QString) override { co_return true; }
    // A reference has to be returned and there is no store to refer to, so a call ends the
    // process.
    PreferencesStore& preferences() override { std::abort(); }
    QString seal(const QString& text, const QString&) override { return text; }
    std::optional<Json> decryptJson(const PreferenceValue&, const QString&) override { return std::nullopt; }
    QCoro::Task<void> reloadIdentityStorage() override { co_return; }
    bool identitySlotsStale() const override { return false; }
    QCoro::Task<void> markQuarantineSuperseded(QString) override { co_return; }
    QCoro::Task<void> syncLogoutRevocationFlag(std::optional<Json>) override { co_return; }
    // Queued actions do run, through a real WriteChain, unlike the write methods above that do
    // nothing.
    Future<void> runInWriteQueue(std::function<QCoro::Task<void>()> action) override { return m_queue.run<void>(std::move(action)); }
    bool note(const QString&) override { return false; }

private:
    WriteChain m_queue;
};

class BenchSessions final : public SessionCacheAccess {
public:
    qint64 generation() const override { return 0; }
    bool putUserInfo(const Json&, qint64) override { return false; }
    bool capFlag(const QString&) const override { return false; }
};

// devservice on free ports in a temporary state directory, for the whole run.
class Service {
public:
    // Starts the process and waits up to 20 seconds for ports.json, handling events in slices of
    // at most 20 ms. If the file does not appear or does not parse as JSON, m_ports holds no "api"
    // entry and up() is false; check up() before using origin() or open().
    Service()
    {
        m_process.start(QStringLiteral(DEVSERVICE_BINARY), { QStringLiteral("--state-dir"), m_dir.filePath(QStringLiteral("state")) });
        const QString ports = m_dir.filePath(QStringLiteral("state/ports.json"));
        QDeadlineTimer deadline(20000);
        while (!QFile::exists(ports) && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        QFile f(ports);
        if (f.open(QIODevice::ReadOnly))
            m_ports = parseJson(f.readAll()).value_or(Json::object());
    }
    // Asks the process to end and gives it 5 seconds. m_dir is declared before m_process, so the
    // state directory is removed after the process object is gone.
    ~Service()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    bool up() const { return m_ports.contains("api"); }
    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_ports.value("api", 0)); }
    QString caFile() const { return m_dir.filePath(QStringLiteral("state/ca.pem")); }
    // Requests a session on the control port over plain HTTP, separate from the client being
    // measured. The key arrives as base64 and is decoded here, while the key identifier stays
    // text. An answer without these fields yields an empty key and identifier; the failure then
    // shows up in the first encrypted query.
    Session open()
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/control/sessions").arg(m_ports.value("control", 0))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = manager.post(request, QByteArrayLiteral(R"({"device_id":"bench-device","lifetime_seconds":86400})"));
        while (!reply->isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        const Json answer = parseJson(reply->readAll()).value_or(Json::object());
        // The manager is local and owns the reply, so the body has to be read before this function
        // returns.
        reply->deleteLater();
        return Session { QByteArray::fromBase64(QByteArray::fromStdString(answer.value("aes_key", std::string()))),
            QString::fromStdString(answer.value("key_id", std::string())) };
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    Json m_ports;
};

void BM_EnvelopeOverhead(benchmark::State& state)
{
    // Discards the transport's log lines, so that writing them is not part of either measurement.
    TransportLog::setSink([](const QString&) {});
    Service service;
    if (!service.up()) {
        state.SkipWithError("devservice did not start");
        return;
    }
    const Session session = service.open();
    // Supplies the CA file devservice wrote into its state directory, against which its
    // certificate can be checked. The connector's callback refers to this object, so it is
    // declared first and outlives the connector.
    SecureSocketContextProvider roots { [] { return QList<QByteArray>(); }, QSslCertificate::fromPath(service.caFile()) };
    // The origin is already a numeric loopback address, so the resolver returns the host unchanged
    // and no DNS lookup is timed.
    SocketConnector connector(
        [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [&roots] { return roots.configuration(); });
    TetherClient client(&connector);
    BenchKeys keys(session);
    BenchStorage storage;
    BenchSessions sessions;
    MiddlewareManager middleware;
    RequestScope scope([] { return kTenant; }, sessions);
    // The dependencies hold plain pointers to the locals above. Those are declared before http and
    // so are destroyed after it; keep that order when adding one.
    EncryptedHttp::Dependencies deps;
    deps.keys = &keys;
    deps.storage = &storage;
    deps.middleware = &middleware;
    deps.core = &ProviderCoreAccess::production(); // no core: no capability headers
    deps.scope = &scope;
    // Encrypted requests go out through the same client as the plain ones. With separate clients,
    // the difference would also include that of two connections.
    deps.post = [&client](QString url, Json body, HttpHeaders headers, Duration timeout) {
        return client.postJson(std::move(url), std::move(body), std::move(headers), timeout);
    };
    const QString origin = service.origin();
    deps.requestBaseUrls = [origin] { return QStringList { origin }; };
    EncryptedHttp http(deps);
    const HttpHeaders plainHeaders { { QStringLiteral("X-Device-ID"), QStringLiteral("bench-device") },
        { QStringLiteral("X-Key-ID"), session.keyId }, { QStringLiteral("X-Airport-ID"), kTenant } };
    const QString url = origin + QStringLiteral("/api/v3/client/query");
    // Builds a new body with the current time for each request. Both loops call it, so its cost
    // cancels out in the difference.
    auto body = [] {
        return Json { { "v", 2 }, { "a", "service.health" }, { "p", Json::object() }, { "s", nullptr },
            { "t", QDateTime::currentSecsSinceEpoch() } };
    };
    // Warm the connection and the TLS session.
    wait(toFuture(client.postJson(url, body(), plainHeaders)));

    double plainTotal = 0;
    double encryptedTotal = 0;
    // One iteration times 1,000 plain posts and then 1,000 encrypted ones. Running the two back to
    // back in each iteration spreads slow changes in machine load over both totals.
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            const TetherResponse r = wait(toFuture(client.postJson(url, body(), plainHeaders)));
            // The service's refusal of a plain body still arrives with HTTP status 200, so another
            // status means the post did not take the intended path and the run is abandoned.
            if (r.statusCode != 200) {
                state.SkipWithError("plain post failed");
                return;
            }
        }
        plainTotal += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
        started = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
            const Json inner = wait(toFuture(http.postEncrypted(body(), false, QStringLiteral("/api/v3/client/query"), 0, kTenant)));
            // The opened reply must carry "c" equal to 0. The default of -1 makes a reply without
            // that field count as a failure too.
            if (inner.value("c", -1) != 0) {
                state.SkipWithError("encrypted query failed");
                return;
            }
        }
        encryptedTotal += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    }
    // Turns the totals, in microseconds, into means per request. With 3 iterations n is 3,000:
    // totals of 600,000 and 900,000 give plain_us 200, encrypted_us 300 and overhead_us 100.
    const double n = double(state.iterations()) * kRequests;
    state.counters["plain_us"] = plainTotal / n;
    state.counters["encrypted_us"] = encryptedTotal / n;
    state.counters["overhead_us"] = (encryptedTotal - plainTotal) / n;
    // Doubled because an iteration sends both a plain and an encrypted batch.
    state.SetItemsProcessed(state.iterations() * kRequests * 2);
}

} // namespace

// A fixed count keeps the library from choosing its own: 3 iterations make 6,000 requests after
// the warm-up.
BENCHMARK(BM_EnvelopeOverhead)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Must exist before the benchmarks run, since the process, the sockets and wait() depend on
    // Qt's event loop.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
