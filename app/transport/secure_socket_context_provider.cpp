#include "app/transport/secure_socket_context_provider.h"

#include "app/runtime/worker.h"
#include "app/transport/developer_configuration.h"
#include "app/transport/transport_log.h"

#include <QCoreApplication>

SecureSocketContextProvider& SecureSocketContextProvider::instance()
{
    static SecureSocketContextProvider provider(
        &SecureSocketContextProvider::loadSystemRootCertificates, DeveloperConfiguration::fromEnvironment().extraCaCertificates());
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

QList<QByteArray> SecureSocketContextProvider::loadSystemRootCertificates()
{
    const QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    if (roots.isEmpty())
        throw SystemCertStoreException(QStringLiteral("the system CA store holds no certificates"));
    QList<QByteArray> der;
    der.reserve(roots.size());
    for (const QSslCertificate& cert : roots)
        der.append(cert.toDer());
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
    return built;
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
    roots.append(m_extraRoots);
    config.setCaCertificates(roots);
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
            QStringLiteral("[SecureSocketContextProvider] System cert load failed: %1; using no system roots").arg(m_loadFailure));
    }
}
