#include "devservice/dev_service.h"

#include "devservice/account_operations.h"
#include "devservice/auth_operations.h"
#include "devservice/device_operations.h"
#include "devservice/order_operations.h"
#include "devservice/telemetry_operations.h"
#include "devservice/update_operations.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace devservice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

int bindPort(httplib::Server& server, int port, const char* what)
{
    if (port == 0) {
        int chosen = server.bind_to_any_port(kLoopback);
        if (chosen <= 0)
            throw std::runtime_error(std::string("cannot bind the ") + what + " port");
        return chosen;
    }
    if (!server.bind_to_port(kLoopback, port))
        throw std::runtime_error(std::string("cannot bind the ") + what + " port " + std::to_string(port));
    return port;
}

void writeText(const fs::path& p, const std::string& text)
{
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + p.string());
    }
    fs::rename(tmp, p);
}

// Workers per server: a client's pool of idle keep-alive connections, or connections that
// never start TLS, each hold one only until the time-outs below, and cannot use them all.
constexpr size_t kWorkersPerServer = 64;

// The library applies the body limit to Content-Length only; a chunked body could grow
// without bound, so bodies must state their length.
httplib::Server::HandlerResponse refuseUnframedBody(const httplib::Request& req, httplib::Response& res)
{
    if (!req.has_header("Transfer-Encoding"))
        return httplib::Server::HandlerResponse::Unhandled;
    res.status = 411;
    res.set_header("Connection", "close");
    res.set_content(R"({"code":411,"message":"request bodies must carry Content-Length"})", "application/json; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
}

void configure(httplib::Server& s)
{
    s.new_task_queue = [] { return new httplib::ThreadPool(kWorkersPerServer); };
    s.set_payload_max_length(kMaxRequestBody);
    // The read time-out also bounds a TLS handshake that never starts.
    s.set_read_timeout(5, 0);
    s.set_write_timeout(5, 0);
    // Longer than the client's 2 s desktop QR polls, so that an idle connection is not closed
    // just as the next poll reuses it.
    s.set_keep_alive_timeout(5);
    s.set_pre_routing_handler(refuseUnframedBody);
    // A reply goes out as head and body: with Nagle on, the body waits for the client's
    // delayed ACK of the head (about 40 ms). Accepted sockets take this from the listener.
    s.set_tcp_nodelay(true);
}

} // namespace

DevService::DevService(DevServiceOptions options)
    : options_(std::move(options))
    , state_(std::make_unique<ServiceState>(options_.airportId))
    , registry_(OperationRegistry::withBuiltins())
    , sessions_(std::make_unique<SessionRegistry>(*state_))
    , originFaults_(std::make_unique<OriginFaults>(*state_))
{
}

DevService::~DevService()
{
    stop();
}

void DevService::start()
{
    // A client that goes away mid-reply must not take the process with it.
    std::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(options_.stateDir);
    // The printed paths are read from other working directories.
    options_.stateDir = fs::absolute(options_.stateDir);
    tls_ = std::make_unique<TlsIdentity>(TlsIdentity::loadOrCreate(options_.stateDir));
    api_ = std::make_unique<httplib::SSLServer>(tls_->serverCert(), tls_->serverKey());
    doh_ = std::make_unique<httplib::SSLServer>(tls_->serverCert(), tls_->serverKey());
    control_ = std::make_unique<httplib::Server>();
    if (!api_->is_valid() || !doh_->is_valid())
        throw std::runtime_error("TLS server setup failed");
    for (httplib::Server* s : { static_cast<httplib::Server*>(api_.get()), static_cast<httplib::Server*>(doh_.get()), control_.get() })
        configure(*s);
    // The chat's picture upload is the one body above 1 MiB the API port reads; every other
    // route refuses those in runExchange, before its handler runs.
    api_->set_payload_max_length(CsOperations::kUploadBodyLimit);
    apiPort_ = bindPort(*api_, options_.apiPort, "API");
    dohPort_ = bindPort(*doh_, options_.dohPort, "DoH");
    controlPort_ = bindPort(*control_, options_.controlPort, "test-control");
    middleware_ = std::make_unique<MiddlewareOrigins>(options_.middlewareOrigins, *tls_, configure);

    {
        std::lock_guard lock(state_->mutex());
        state_->keyLifetimeSeconds = options_.keyLifetimeSeconds;
        state_->dohRecords["api.velmora.test"] = { { 1, "127.0.0.1", 60 }, { 28, "::1", 60 } };
        state_->dohRecords["entry.velmora.test"] = { { 5, "edge.velmora.test", 120 } };
        state_->dohRecords["edge.velmora.test"] = { { 1, "127.0.0.1", 30 } };
    }
    documents_ = std::make_unique<PublicDocuments>(
        options_.airportId, apiOrigin(), "https://127.0.0.1:" + std::to_string(dohPort_) + "/dns-query", options_.stateDir);
    TransportSettings transport;
    transport.enabled = options_.transportEnabled;
    documents_->setTransport(transport);
    if (!options_.stateFile.empty()) {
        if (auto loaded = DemoData::load(options_.stateFile))
            demo_ = std::make_unique<DemoData>(std::move(*loaded));
    }
    if (!demo_) {
        if (!options_.shadowsocksPort)
            shadowsocksHold_ = std::make_unique<PortReservation>();
        if (!options_.trojanPort)
            trojanHold_ = std::make_unique<PortReservation>();
        int ss = options_.shadowsocksPort ? options_.shadowsocksPort : shadowsocksHold_->port();
        int trojan = options_.trojanPort ? options_.trojanPort : trojanHold_->port();
        demo_ = std::make_unique<DemoData>(options_.seed, ss, trojan, options_.demoPassword);
        if (!options_.stateFile.empty()) {
            writeText(options_.stateFile, demo_->toJson().dump(2) + "\n");
            fs::permissions(options_.stateFile, fs::perms::owner_read | fs::perms::owner_write);
        }
    }

    rules_ = std::make_unique<RuleService>(*state_, *sessions_, apiOrigin());
    rules_->registerOperations(registry_);
    rules_->installRoutes(*api_);
    rules_->installControl(*control_);
    apiRoutes_ = std::make_unique<ApiRoutes>(*state_, *documents_, registry_);
    apiRoutes_->install(*api_);
    originFaults_->install(*api_, "api", refuseUnframedBody);
    middleware_->bind(*apiRoutes_, *originFaults_, refuseUnframedBody);
    const std::string accountId = demo_->toJson()["account"]["user_id"];
    // The entries' ss-servers are reserved first: the pool's sibling node is served by the third.
    for (int i = 0; i < 3; ++i)
        entryHolds_.push_back(std::make_unique<PortReservation>());
    if (const char* sibling = std::getenv("DEVSERVICE_POOL_SIBLING_NODE"); sibling && std::string(sibling) == "1")
        demo_->setPoolSiblingPort(entryHolds_.back()->port());
    auth_ = std::make_unique<AuthOperations>(*sessions_, *demo_);
    AccountOperations::install(
        registry_, *sessions_, *demo_, [auth = auth_.get()](const std::string& userId) { return auth->emailOf(userId); });
    DeviceOperations::install(registry_, *sessions_);
    auth_->install(registry_);
    qr_ = std::make_unique<QrOperations>(*state_, *sessions_, *demo_);
    qr_->install(registry_);
    telemetry_ = std::make_unique<TelemetryOperations>(*state_);
    telemetry_->install(registry_, *sessions_);
    crashes_ = std::make_unique<CrashOperations>(*sessions_);
    crashes_->registerOperations(registry_);
    crashes_->installControl(*control_);
    cs_ = std::make_unique<CsOperations>(*state_, *sessions_);
    cs_->install(registry_);
    cs_->installRoutes(*api_);
    cs_->installControl(*control_);
    invites_ = std::make_unique<InviteOperations>();
    invites_->install(registry_, *sessions_);
    invites_->installControl(*control_);
    notices_ = std::make_unique<NoticeOperations>();
    notices_->install(registry_, *sessions_);
    notices_->installControl(*control_);
    debugAccess_ = std::make_unique<DebugAccessOperations>();
    debugAccess_->registerOperations(registry_);
    debugAccess_->installControl(*control_);
    updates_ = std::make_unique<UpdateOperations>();
    updates_->install(registry_, *sessions_);
    subscriptionFeed_ = std::make_unique<SubscriptionFeed>(*demo_);
    subscriptionFeed_->installOperations(registry_, *sessions_);
    subscriptionFeed_->installRoutes(*api_);
    {
        std::vector<int> entryPorts;
        for (const auto& hold : entryHolds_)
            entryPorts.push_back(hold->port());
        entries_ = std::make_unique<EntryOperations>(*state_, demo_->shadowsocks().port, entryPorts);
        entries_->install(registry_, *sessions_);
        entries_->installControl(*control_);
    }
    entitlements_ = std::make_unique<EntitlementOperations>();
    entitlements_->install(registry_, *sessions_);
    mirel_ = std::make_unique<MirelOperations>(*demo_);
    mirel_->install(registry_, *sessions_);
    mirel_->installControl(*control_);
    entitlements_->installControl(*control_);
    bundles_ = std::make_unique<BundleOperations>();
    bundles_->install(registry_, *sessions_);
    bundles_->installControl(*control_);
    orders_ = std::make_unique<OrderOperations>(*state_, *entitlements_, apiOrigin());
    orders_->install(registry_, *sessions_);
    orders_->installControl(*control_);
    orders_->installRoutes(*api_);
    dohRoutes_ = std::make_unique<DohRoutes>(*state_);
    dohRoutes_->install(*doh_);
    testControl_ = std::make_unique<TestControl>(*state_, *documents_, *demo_);
    testControl_->install(*control_);
    subscriptionFeed_->installControl(*control_);
    auth_->installControl(*control_);
    telemetry_->installControl(*control_);
    qr_->installControl(*control_);
    updates_->installControl(*control_);
    std::vector<OriginInfo> origins { { "api", apiOrigin() } };
    for (size_t i = 0; i < middleware_->origins().size(); ++i)
        origins.push_back({ MiddlewareOrigins::name(i), middleware_->origins()[i] });
    apiClientControl_ = std::make_unique<ApiClientControl>(*state_, *sessions_, *originFaults_, accountId, origins);
    apiClientControl_->install(*control_);

    writeStateFiles();
    apiThread_ = std::thread([this] { api_->listen_after_bind(); });
    dohThread_ = std::thread([this] { doh_->listen_after_bind(); });
    controlThread_ = std::thread([this] { control_->listen_after_bind(); });
    middleware_->start();
    // stop() only reaches a server whose loop runs; wait for the loops so it always can.
    for (httplib::Server* s : { static_cast<httplib::Server*>(api_.get()), static_cast<httplib::Server*>(doh_.get()), control_.get() })
        while (!s->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevService::stop()
{
    if (state_)
        state_->stopDelays();
    if (entitlements_)
        entitlements_->stop();
    for (httplib::Server* s : { static_cast<httplib::Server*>(api_.get()), static_cast<httplib::Server*>(doh_.get()), control_.get() })
        if (s)
            s->stop();
    if (middleware_)
        middleware_->stop();
    for (std::thread* t : { &apiThread_, &dohThread_, &controlThread_ })
        if (t->joinable())
            t->join();
    shadowsocksHold_.reset();
    trojanHold_.reset();
    entryHolds_.clear();
}

std::vector<std::string> DevService::apiOrigins() const
{
    std::vector<std::string> all { apiOrigin() };
    if (middleware_)
        for (const auto& o : middleware_->origins())
            all.push_back(o);
    return all;
}

std::string DevService::environmentLines() const
{
    std::string origins;
    for (const auto& o : apiOrigins())
        origins += (origins.empty() ? "" : ",") + o;
    return "export VELMORA_DEV_CA_FILE=" + caFile().string() + "\n" + "export VELMORA_DEV_BOOTSTRAP_ORIGINS=" + origins + "\n"
        + "export VELMORA_DEV_TRANSPORT_KEY=" + transportKeyFile().string() + "\n" + "export VELMORA_DEV_TRANSPORT_DOCUMENT="
        + (options_.stateDir / "transport_builtin.b64").string() + "\n" + "export VELMORA_DEV_DOWNLOAD_HOST=downloads.velmora.test\n";
}

void DevService::writeStateFiles()
{
    const fs::path& dir = options_.stateDir;
    writeText(dir / "transport_public_key.b64", documents_->transportPublicKeyBase64() + "\n");
    writeText(dir / "transport_builtin.b64", documents_->builtInTransportDocument() + "\n");
    demo_->writeServerConfigs(dir, tls_->serverCertFile(), tls_->serverKeyFile());
    Json entryPorts = Json::array();
    for (size_t i = 0; i < entryHolds_.size(); ++i) {
        const DemoNode& ss = demo_->shadowsocks();
        entryPorts.push_back(entryHolds_[i]->port());
        Json config = { { "server", "127.0.0.1" }, { "server_port", entryHolds_[i]->port() }, { "password", ss.password },
            { "method", ss.method }, { "timeout", 60 }, { "mode", "tcp_and_udp" }, { "reuse_port", true } };
        writeText(dir / ("ss-entry-" + std::to_string(i + 1) + ".json"), config.dump(2) + "\n");
    }
    writeText(dir / "dev.env", environmentLines());
    Json ports = { { "api", apiPort_ }, { "doh", dohPort_ }, { "control", controlPort_ }, { "shadowsocks", demo_->shadowsocks().port },
        { "trojan", demo_->trojan().port }, { "middleware", middleware_->ports() }, { "shadowsocks_entries", entryPorts } };
    // Last: readers poll for this file to know the service is up.
    writeText(dir / "ports.json", ports.dump(2) + "\n");
}

} // namespace devservice
