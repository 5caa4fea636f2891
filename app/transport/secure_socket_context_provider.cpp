#include "app/transport/secure_socket_context_provider.h"

#include "app/transport/developer_configuration.h"
#include "app/transport/transport_log.h"

SecureSocketContextProvider& SecureSocketContextProvider::instance()
{
    static SecureSocketContextProvider provider(
        &SecureSocketContextProvider::loadSystemRootCertificates, DeveloperConfiguration::fromEnvironment().extraCaCertificates());
    return provider;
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

const QSslConfiguration& SecureSocketContextProvider::configuration()
{
    if (!m_configuration)
        build();
    return *m_configuration;
}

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
            TransportLog::write(
                QStringLiteral("[SecureSocketContextProvider] Loaded %1 system certs (%2 rejected); added to the TLS context")
                    .arg(m_loaded)
                    .arg(m_rejected));
        } catch (const SystemCertStoreException& e) {
            TransportLog::write(
                QStringLiteral("[SecureSocketContextProvider] System cert load failed: %1; using no system roots").arg(e.textForm()));
        } catch (const std::exception& e) {
            TransportLog::write(QStringLiteral("[SecureSocketContextProvider] System cert load failed: %1; using no system roots")
                                    .arg(QString::fromUtf8(e.what())));
        }
    }
    roots.append(m_extraRoots);
    config.setCaCertificates(roots);
    m_configuration = config;
}
