#include "app/transport/http_overrides.h"

#include "app/log/secure_logger.h"
#include "app/runtime/app_error.h"
#include "app/transport/api_transport_config_service.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/tether_client.h"

namespace {

bool g_installed = false;

Completer<void>& readySignal()
{
    static Completer<void> ready;
    return ready;
}

} // namespace

bool HttpOverrides::isInstalled()
{
    return g_installed;
}

QNetworkAccessManager* HttpOverrides::createClient(QObject* parent)
{
    auto* client = new QNetworkAccessManager(parent);
    client->setTransferTimeout(connectionTimeoutMs);
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return client;
}

void HttpOverrides::prepare(QNetworkRequest& request)
{
    request.setSslConfiguration(SecureSocketContextProvider::instance().configuration());
    request.setHeader(QNetworkRequest::UserAgentHeader, TetherClient::userAgent());
    request.setTransferTimeout(connectionTimeoutMs);
}

QCoro::Task<void> HttpOverrides::install()
{
    if (g_installed)
        co_return;
    g_installed = true;
    consolePrint(QStringLiteral("[HttpOverrides] Global HTTP overrides initialized"));
    // Every request of the own client is offered to the core's API transport first.
    TetherClient::instance().setCoreTransport(ApiTransportConfigService::instance().tetherHook());
    try {
        co_await TetherClient::instance().initialize();
        consolePrint(QStringLiteral("[HttpOverrides] Tether client initialized with custom DNS support"));
    } catch (...) {
        consolePrint(QStringLiteral("[HttpOverrides] Failed to initialize tether: ") + describeException(std::current_exception()));
        consolePrint(QStringLiteral("[HttpOverrides] Falling back to standard HTTP client"));
    }
    if (!readySignal().isCompleted())
        readySignal().complete();
}

Future<void> HttpOverrides::transportReady()
{
    return readySignal().future();
}

void HttpOverrides::resetForTests()
{
    g_installed = false;
    readySignal() = Completer<void>();
}
