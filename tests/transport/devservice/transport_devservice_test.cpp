#include "app/runtime/json.h"
#include "app/runtime/spawn.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/doh_resolver.h"
#include "app/transport/secure_socket_context_provider.h"
#include "app/transport/socket_connector.h"
#include "app/transport/tether_client.h"
#include "app/transport/tls_error.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

bool waitFor(const std::function<bool()>& condition, int limitMs)
{
    QDeadlineTimer deadline(limitMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return condition();
}

template <typename T> T awaitTask(QCoro::Task<T> task)
{
    Future<T> future = toFuture(std::move(task));
    if (!waitUntilReady(future, 20000))
        throw std::runtime_error("task did not finish in time");
    return future.result();
}

// One devservice for the suite, reached the way a developer build reaches it: through the
// CA file its start-up names in VELMORA_DEV_CA_FILE.
class TransportDevserviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir();
        process = new QProcess();
        process->start(QStringLiteral(DEVSERVICE_BINARY),
            { QStringLiteral("--state-dir"), dir->filePath(QStringLiteral("state")), QStringLiteral("--seed"), QStringLiteral("7") });
        const QString portsFile = dir->filePath(QStringLiteral("state/ports.json"));
        if (!waitFor([&] { return QFile::exists(portsFile); }, 20000))
            return;
        QFile file(portsFile);
        file.open(QIODevice::ReadOnly);
        ports = parseJson(file.readAll()).value_or(Json::object());
        qputenv("VELMORA_DEV_CA_FILE", dir->filePath(QStringLiteral("state/ca.pem")).toUtf8());
    }

    static void TearDownTestSuite()
    {
        qunsetenv("VELMORA_DEV_CA_FILE");
        process->terminate();
        process->waitForFinished(5000);
        delete process;
        delete dir;
    }

    void SetUp() override
    {
        if (!DeveloperConfiguration::compiledIn())
            GTEST_SKIP() << "the developer CA hook exists only in developer builds";
        ASSERT_TRUE(ports.contains("doh")) << "devservice did not start";
    }

    static int port(const char* name) { return ports.value(name, 0); }

    SecureSocketContextProvider roots { &SecureSocketContextProvider::loadSystemRootCertificates,
        DeveloperConfiguration::fromEnvironment().extraCaCertificates() };

    static QTemporaryDir* dir;
    static QProcess* process;
    static Json ports;
};

QTemporaryDir* TransportDevserviceTest::dir = nullptr;
QProcess* TransportDevserviceTest::process = nullptr;
Json TransportDevserviceTest::ports;

TEST_F(TransportDevserviceTest, ClientFetchesTheBootstrapOverVerifiedTls)
{
    SocketConnector connector(
        [](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; }, [this] { return roots.configuration(); });
    TetherClient client(&connector);
    const TetherResponse response = awaitTask(client.get(QStringLiteral("https://127.0.0.1:%1/api/v3/client/bootstrap").arg(port("api"))));
    EXPECT_EQ(response.statusCode, 200);
    const std::optional<Json> body = parseJson(response.body.toUtf8());
    ASSERT_TRUE(body.has_value()) << response.body.toStdString();
    EXPECT_TRUE(body->is_object());
}

TEST_F(TransportDevserviceTest, DohResolvesTheSeededHostsAndTheirCnameChain)
{
    DohResolver::Dependencies deps;
    deps.bootstrapResolve = [](QString) -> QCoro::Task<QStringList> { co_return QStringList(); };
    deps.invalidate = [](const QString&) {};
    deps.endpoint = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(port("doh"));
    deps.tls = [this] { return roots.configuration(); };
    DohResolver resolver(deps);

    EXPECT_EQ(awaitTask(resolver.lookup(QStringLiteral("api.velmora.test"))),
        (QStringList { QStringLiteral("127.0.0.1"), QStringLiteral("::1") }));
    EXPECT_EQ(awaitTask(resolver.lookup(QStringLiteral("entry.velmora.test"))), QStringList { QStringLiteral("127.0.0.1") });
    EXPECT_TRUE(awaitTask(resolver.lookup(QStringLiteral("unknown.velmora.test"))).isEmpty());
}

TEST_F(TransportDevserviceTest, PeerOutsideTheDeveloperCaIsRefused)
{
    SecureSocketContextProvider systemOnly { [] { return QList<QByteArray>(); }, {} };
    SocketConnector connector([](QString host) -> QCoro::Task<QStringList> { co_return QStringList { host }; },
        [&systemOnly] { return systemOnly.configuration(); });
    TetherClient client(&connector);
    EXPECT_THROW(awaitTask(client.get(QStringLiteral("https://127.0.0.1:%1/api/v3/client/bootstrap").arg(port("api")))), TlsError);
}

} // namespace
