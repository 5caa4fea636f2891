#include "app/transport/developer_configuration.h"
#include "app/transport/secure_socket_context_provider.h"
#include "tests/transport/transport_test_support.h"

namespace {

QByteArray testCaDer()
{
    return QSslCertificate::fromPath(fixturePath(QStringLiteral("ca.pem"))).value(0).toDer();
}

TEST(SecureSocketContextProviderTest, CountsLoadedAndRejectedSystemCertificates)
{
    LogCapture log;
    QList<QByteArray> store(148, testCaDer());
    store.insert(10, QByteArray("not a certificate"));
    store.insert(20, QByteArray("\x30\x03\x02\x01\x00", 5));
    store.insert(30, QByteArray());
    SecureSocketContextProvider provider([store] { return store; }, {});
    const QSslConfiguration& config = provider.configuration();
    EXPECT_EQ(provider.loaded(), 148);
    EXPECT_EQ(provider.rejected(), 2) << "the empty entry is skipped, not rejected";
    EXPECT_EQ(config.caCertificates().size(), 148);
    EXPECT_EQ(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_EQ(log.count(QStringLiteral("[SecureSocketContextProvider] Loaded 148 system certs (2 rejected)")), 1);
}

TEST(SecureSocketContextProviderTest, StoreFailureLeavesTheExtraRootsAndLogs)
{
    LogCapture log;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(fixturePath(QStringLiteral("ca.pem")));
    SecureSocketContextProvider provider([]() -> QList<QByteArray> { throw SystemCertStoreException(QStringLiteral("no store")); }, extra);
    EXPECT_EQ(provider.configuration().caCertificates(), extra);
    EXPECT_EQ(log.count(QStringLiteral("[SecureSocketContextProvider] System cert load failed: SystemCertStoreException: no store")), 1);
}

TEST(SecureSocketContextProviderTest, SystemStoreIsRead)
{
    // The machine's own CA bundle stands in for the platform's root store.
    const QList<QByteArray> roots = SecureSocketContextProvider::loadSystemRootCertificates();
    EXPECT_FALSE(roots.isEmpty());
}

// Sets environment variables for one scope.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(QList<QPair<QByteArray, QByteArray>> values)
        : m_values(std::move(values))
    {
        for (const auto& [name, value] : m_values)
            qputenv(name.constData(), value);
    }
    ~ScopedEnvironment()
    {
        for (const auto& entry : m_values)
            qunsetenv(entry.first.constData());
    }

private:
    QList<QPair<QByteArray, QByteArray>> m_values;
};

TEST(DeveloperConfigurationTest, ReadsTheEnvironmentOnlyInDeveloperBuilds)
{
    ScopedEnvironment env({ { "VELMORA_DEV_CA_FILE", fixturePath(QStringLiteral("ca.pem")).toUtf8() },
        { "VELMORA_DEV_BOOTSTRAP_ORIGINS", " https://127.0.0.1:8443 ,http://127.0.0.1:80,,https://localhost:9443" },
        { "VELMORA_DEV_TRANSPORT_KEY", fixturePath(QStringLiteral("ca.pem")).toUtf8() } });
    const DeveloperConfiguration config = DeveloperConfiguration::fromEnvironment();
    if (!DeveloperConfiguration::compiledIn()) {
        EXPECT_FALSE(config.isConfigured());
        EXPECT_TRUE(config.extraCaCertificates().isEmpty());
        return;
    }
    EXPECT_TRUE(config.isConfigured());
    EXPECT_EQ(config.extraCaCertificates().size(), 1);
    EXPECT_EQ(
        config.bootstrapOrigins(), (QStringList { QStringLiteral("https://127.0.0.1:8443"), QStringLiteral("https://localhost:9443") }));
    EXPECT_TRUE(config.transportKey().startsWith("-----BEGIN CERTIFICATE-----"));
}

TEST(DeveloperConfigurationTest, NothingSetMeansNothingConfigured)
{
    const DeveloperConfiguration config = DeveloperConfiguration::fromEnvironment();
    EXPECT_FALSE(config.isConfigured());
    EXPECT_TRUE(config.extraCaCertificates().isEmpty());
    EXPECT_TRUE(config.transportKey().isEmpty());
}

} // namespace
