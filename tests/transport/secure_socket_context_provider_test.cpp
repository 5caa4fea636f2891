/*
 * Checks how the TLS configuration gets its root certificates and how developer settings are read
 * from the environment. The provider is given a loader that returns DER blobs, plus extra
 * certificates; the tests make the loader succeed, return junk, throw or block, then look at
 * configuration(), the counters and the log. The static loaders run against the machine's own
 * certificate files and bundles written to a temporary directory. The fixture ca.pem is the known
 * certificate where a test needs one.
 */
#include "app/transport/developer_configuration.h"
#include "app/transport/secure_socket_context_provider.h"
#include "tests/transport/transport_test_support.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <future>

namespace {

QByteArray testCaDer()
{
    return QSslCertificate::fromPath(fixturePath(QStringLiteral("ca.pem"))).value(0).toDer();
}

TEST(SecureSocketContextProviderTest, CountsLoadedAndRejectedSystemCertificates)
{
    LogCapture log;
    // The store ends up with 151 entries: 148 copies that load, two that do not parse and an empty
    // one that is counted nowhere. The copies are identical, so the size check also shows that the
    // provider does not merge duplicates.
    QList<QByteArray> store(148, testCaDer());
    store.insert(10, QByteArray("not a certificate"));
    // The length is given because the last byte is zero and a plain C string would end before it.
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

TEST(SecureSocketContextProviderTest, StoreFailureKeepsTheTlsLibrarysRootsBesideTheExtraOnesAndLogs)
{
    LogCapture log;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(fixturePath(QStringLiteral("ca.pem")));
    // The return type is spelled out since a lambda that only throws would deduce void and not fit
    // the loader's type.
    SecureSocketContextProvider provider([]() -> QList<QByteArray> { throw SystemCertStoreException(QStringLiteral("no store")); }, extra);
    const QList<QSslCertificate> roots = provider.configuration().caCertificates();
    EXPECT_TRUE(roots.contains(extra.value(0)));
    const QList<QSslCertificate> library = QSslConfiguration::systemCaCertificates();
    ASSERT_FALSE(library.isEmpty()) << "the machine's CA directory stands in for the library's roots";
    EXPECT_TRUE(roots.contains(library.first()));
    EXPECT_TRUE(roots.contains(library.last()));
    EXPECT_EQ(log.count(QStringLiteral("[SecureSocketContextProvider] System cert load failed: SystemCertStoreException: no store")), 1);
}

TEST(SecureSocketContextProviderTest, AnUnreadableStoreLeavesTheDefaultRootsInPlace)
{
    // The process's default TLS configuration stands for the library's built-in roots.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> testRoot = QSslCertificate::fromPath(fixturePath(QStringLiteral("ca.pem")));
    QSslConfiguration withTestRoot = original;
    withTestRoot.addCaCertificates(testRoot);
    // The default configuration is process-wide. It stays swapped until configuration() has run,
    // because the roots are built on first use, and goes back before the checks so that other
    // tests see the original.
    QSslConfiguration::setDefaultConfiguration(withTestRoot);
    SecureSocketContextProvider provider([]() -> QList<QByteArray> { throw SystemCertStoreException(QStringLiteral("unreadable")); }, {});
    const QList<QSslCertificate> roots = provider.configuration().caCertificates();
    QSslConfiguration::setDefaultConfiguration(original);
    EXPECT_TRUE(roots.contains(testRoot.value(0))) << "an explicit empty set would refuse every peer";
    EXPECT_EQ(provider.configuration().peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST(SecureSocketContextProviderTest, PrepareReadsTheStoreOffTheMainThreadOnce)
{
    LogCapture log;
    // Plain variables shared with the worker thread: they are read only after the future is ready,
    // when the loader has finished writing.
    QThread* readOn = nullptr;
    int reads = 0;
    SecureSocketContextProvider provider(
        [&] {
            readOn = QThread::currentThread();
            ++reads;
            return QList<QByteArray> { testCaDer() };
        },
        {});
    const Future<void> prepared = provider.prepare();
    ASSERT_TRUE(waitUntilReady(prepared));
    EXPECT_FALSE(prepared.hasError());
    EXPECT_NE(readOn, QThread::currentThread());
    EXPECT_EQ(provider.configuration().caCertificates().size(), 1);
    EXPECT_EQ(reads, 1) << "the store is read once, however the context is reached";
    EXPECT_EQ(log.count(QStringLiteral("[SecureSocketContextProvider] Loaded 1 system certs (0 rejected)")), 1);
}

TEST(SecureSocketContextProviderTest, ABuildStartedAheadCanBeAwaitedInsteadOfBlockedOn)
{
    // A gate that holds the loader mid-read, so the unfinished state can be checked without
    // sleeping. With a shared_future the lambda that captures it stays copyable, which a plain
    // future would prevent.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    SecureSocketContextProvider provider(
        [released] {
            released.wait();
            return QList<QByteArray> { testCaDer() };
        },
        {});
    EXPECT_TRUE(provider.whenBuilt().isReady()) << "nothing started ahead: configuration() builds on first use";
    provider.prepare();
    const Future<void> built = provider.whenBuilt();
    // EXPECT rather than ASSERT, so a failure still goes on to open the gate on the next line.
    EXPECT_FALSE(built.isReady()) << "the store is still being read";
    release.set_value();
    ASSERT_TRUE(waitUntilReady(built));
    EXPECT_FALSE(built.hasError());
    EXPECT_EQ(provider.configuration().caCertificates().size(), 1);
}

TEST(SecureSocketContextProviderTest, SystemStoreIsRead)
{
    // The machine's own CA bundle stands in for the platform's root store.
    const QList<QByteArray> roots = SecureSocketContextProvider::loadSystemRootCertificates();
    EXPECT_FALSE(roots.isEmpty());
    EXPECT_EQ(QSet<QByteArray>(roots.begin(), roots.end()).size(), roots.size()) << "each root once";
}

TEST(SecureSocketContextProviderTest, WithoutABundleTheCertificateDirectoriesAreScannedWithEachRootOnce)
{
    QTemporaryDir dir;
    // The one bundle path does not exist inside the fresh directory, which forces the fallback to
    // the certificate directories.
    const QList<QByteArray> roots = SecureSocketContextProvider::loadRootCertificates({ dir.filePath(QStringLiteral("missing.crt")) });
    ASSERT_FALSE(roots.isEmpty()) << "this machine has a certificate directory";
    EXPECT_EQ(QSet<QByteArray>(roots.begin(), roots.end()).size(), roots.size());
}

TEST(SecureSocketContextProviderTest, ABundleIsReadBlockByBlockAndTheFirstOneWithCertificatesWins)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty.pem"));
    const QString bundle = dir.filePath(QStringLiteral("bundle.crt"));
    const QString later = dir.filePath(QStringLiteral("later.crt"));
    QFile ca(fixturePath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    const QByteArray caPem = ca.readAll();
    writeFile(empty, "# no certificates here\n");
    // Parts in order: a comment, the certificate, a public key, a certificate block whose content
    // is not one, the certificate again, and a block with no end line. Three of them are complete
    // certificate blocks, hence three roots.
    writeFile(bundle,
        "# comment lines and other block types around the certificates\n" + caPem
            + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"
              "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
            + caPem + "-----BEGIN CERTIFICATE-----\nunterminated");
    writeFile(later, caPem);

    const QList<QByteArray> roots
        = SecureSocketContextProvider::loadRootCertificates({ dir.filePath(QStringLiteral("missing.crt")), empty, bundle, later });
    // A missing file and one without certificates are passed over; a fourth root would mean that
    // later.crt was read too. Blocks are decoded but not validated here, so the junk comes through
    // and is left for the provider to reject.
    ASSERT_EQ(roots.size(), 3);
    EXPECT_EQ(roots[0], testCaDer());
    EXPECT_EQ(roots[1], QByteArray("not a certificate"));
    EXPECT_EQ(roots[2], testCaDer());

    LogCapture log;
    SecureSocketContextProvider provider([roots] { return roots; }, {});
    provider.configuration();
    EXPECT_EQ(log.count(QStringLiteral("[SecureSocketContextProvider] Loaded 2 system certs (1 rejected)")), 1);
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
    // Removes the names, so the test below that expects nothing configured starts without them.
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
    // Of the origins, the two https entries are expected back, trimmed; the http entry and the
    // empty one between the commas are dropped. The key variable holds a path, and transportKey()
    // returns the content of that file.
    ScopedEnvironment env({ { "VELMORA_DEV_CA_FILE", fixturePath(QStringLiteral("ca.pem")).toUtf8() },
        { "VELMORA_DEV_BOOTSTRAP_ORIGINS", " https://127.0.0.1:8443 ,http://127.0.0.1:80,,https://localhost:9443" },
        { "VELMORA_DEV_TRANSPORT_KEY", fixturePath(QStringLiteral("ca.pem")).toUtf8() } });
    const DeveloperConfiguration config = DeveloperConfiguration::fromEnvironment();
    // Other builds must ignore the variables although they are set, so the remaining checks apply
    // to developer builds alone.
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
