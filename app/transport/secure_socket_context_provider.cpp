#include "app/transport/secure_socket_context_provider.h"

#include "app/platform/platform_services.h"
#include "app/runtime/worker.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/transport_log.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>

SecureSocketContextProvider& SecureSocketContextProvider::instance()
{
    // The platform's own store where it has one, else the system's certificate bundle files.
    static SecureSocketContextProvider provider(
        [] {
            const RootLoader& platform = platformServices().systemRoots;
            return platform ? platform : RootLoader(&SecureSocketContextProvider::loadSystemRootCertificates);
        }(),
        DeveloperConfiguration::fromEnvironment().extraCaCertificates());
    return provider;
}

namespace {

std::atomic<SecureSocketContextProvider*> g_preparing { nullptr };

} // namespace

SecureSocketContextProvider::~SecureSocketContextProvider()
{
    SecureSocketContextProvider* self = this;
    g_preparing.compare_exchange_strong(self, nullptr);
}

void SecureSocketContextProvider::finishPendingBuild()
{
    if (SecureSocketContextProvider* provider = g_preparing.exchange(nullptr))
        std::call_once(provider->m_built, [provider] { provider->build(); });
}

SecureSocketContextProvider::SecureSocketContextProvider(RootLoader systemRoots, QList<QSslCertificate> extraRoots)
    : m_loader(std::move(systemRoots))
    , m_extraRoots(std::move(extraRoots))
{
}

QStringList SecureSocketContextProvider::systemBundlePaths()
{
    return {
        QStringLiteral("/etc/ssl/certs/ca-certificates.crt"), // Debian, Ubuntu, Arch, Gentoo
        QStringLiteral("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"), // Fedora, RHEL 7 and later
        QStringLiteral("/etc/pki/tls/certs/ca-bundle.crt"), // older Fedora and RHEL
        QStringLiteral("/etc/ssl/ca-bundle.pem"), // openSUSE
        QStringLiteral("/etc/ssl/cert.pem"), // Alpine
    };
}

namespace {

// The DER bytes of every "CERTIFICATE" block of a PEM text. A block whose base64 is damaged
// still yields bytes, which the context then refuses and counts.
QList<QByteArray> pemCertificateBlocks(const QByteArray& pem)
{
    static const QByteArray begin = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
    static const QByteArray end = QByteArrayLiteral("-----END CERTIFICATE-----");
    QList<QByteArray> der;
    qsizetype at = 0;
    while ((at = pem.indexOf(begin, at)) >= 0) {
        const qsizetype body = at + begin.size();
        const qsizetype close = pem.indexOf(end, body);
        if (close < 0)
            break;
        der.append(QByteArray::fromBase64(pem.mid(body, close - body)));
        at = close + end.size();
    }
    return der;
}

} // namespace

QList<QByteArray> SecureSocketContextProvider::loadSystemRootCertificates()
{
    return loadRootCertificates(systemBundlePaths());
}

QList<QByteArray> SecureSocketContextProvider::loadRootCertificates(const QStringList& bundles)
{
    for (const QString& path : bundles) {
        QFile bundle(path);
        if (!bundle.open(QIODevice::ReadOnly))
            continue;
        QList<QByteArray> der = pemCertificateBlocks(bundle.readAll());
        if (!der.isEmpty())
            return der;
    }
    // Qt's scan finds most roots twice (each has a file and a hash link).
    QList<QByteArray> der;
    QSet<QByteArray> seen;
    for (const QSslCertificate& cert : QSslConfiguration::systemCaCertificates()) {
        QByteArray bytes = cert.toDer();
        if (!seen.contains(bytes)) {
            seen.insert(bytes);
            der.append(std::move(bytes));
        }
    }
    if (der.isEmpty())
        throw SystemCertStoreException(QStringLiteral("the system CA store holds no certificates"));
    return der;
}

Future<void> SecureSocketContextProvider::prepare()
{
    // The application's end waits for a build still running: Qt tears its TLS back-ends down
    // with the application object, under a worker that may be inside their set-up. Post
    // routines run first thing in that teardown, while the application is still whole.
    static std::once_flag hooked;
    std::call_once(hooked, [] { qAddPostRoutine(&SecureSocketContextProvider::finishPendingBuild); });
    g_preparing.store(this);
    Future<void> built = runInWorker([this] { std::call_once(m_built, [this] { build(); }); });
    built.onReady([this] { logBuild(); });
    m_preparing = built;
    return built;
}

Future<void> SecureSocketContextProvider::whenBuilt() const
{
    return m_preparing ? *m_preparing : Future<void>::ready();
}

const QSslConfiguration& SecureSocketContextProvider::configuration()
{
    std::call_once(m_built, [this] { build(); });
    logBuild();
    return *m_configuration;
}

// Runs on whichever thread gets there first, so it only records; the log line is written
// on the main thread afterwards.
void SecureSocketContextProvider::build()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::SecureProtocols);
    // An explicit set also stops Qt from loading roots on demand behind our back.
    QList<QSslCertificate> roots;
    if (m_loader) {
        try {
            const QList<QByteArray> der = m_loader();
            for (const QByteArray& bytes : der) {
                if (bytes.isEmpty()) {
                    continue;
                }
                const QSslCertificate cert(bytes, QSsl::Der);
                if (cert.isNull()) {
                    ++m_rejected;
                    continue;
                }
                roots.append(cert);
                ++m_loaded;
            }
        } catch (const SystemCertStoreException& e) {
            m_loadFailure = e.textForm();
        } catch (const std::exception& e) {
            m_loadFailure = QString::fromUtf8(e.what());
        }
    }
    if (!m_loadFailure.isEmpty()) {
        // Without the store, Qt's own roots stay: an explicit empty set would refuse every
        // peer. Adding to them keeps what the default configuration already holds.
        if (!m_extraRoots.isEmpty())
            config.addCaCertificates(QSslConfiguration::systemCaCertificates() + m_extraRoots);
    } else {
        roots.append(m_extraRoots);
        config.setCaCertificates(roots);
    }
    m_configuration = config;
}

void SecureSocketContextProvider::logBuild()
{
    if (!m_loader || m_logged.exchange(true))
        return;
    if (m_loadFailure.isEmpty()) {
        TransportLog::write(QStringLiteral("[SecureSocketContextProvider] Loaded %1 system certs (%2 rejected); added to the TLS context")
                                .arg(m_loaded)
                                .arg(m_rejected));
    } else {
        TransportLog::write(
            QStringLiteral("[SecureSocketContextProvider] System cert load failed: %1; using the TLS library's default roots")
                .arg(m_loadFailure));
    }
}
