/*
 * Takes the developer overrides from the environment in one pass and keeps file paths, not
 * contents. The three file readers open their file again at each call, so a later change to a file
 * is seen while a later change to a variable is not. In a build without the developer switch the
 * fields stay empty and the readers return before touching the disk.
 */
#include "app/transport/developer_configuration.h"

#include <QFile>
#include <QUrl>

DeveloperConfiguration DeveloperConfiguration::fromEnvironment()
{
    DeveloperConfiguration config;
#ifdef VELMORA_DEVELOPER_BUILD
    config.m_caFile = qEnvironmentVariable("VELMORA_DEV_CA_FILE").trimmed();
    config.m_transportKeyFile = qEnvironmentVariable("VELMORA_DEV_TRANSPORT_KEY").trimmed();
    config.m_transportDocumentFile = qEnvironmentVariable("VELMORA_DEV_TRANSPORT_DOCUMENT").trimmed();
    const QStringList origins = qEnvironmentVariable("VELMORA_DEV_BOOTSTRAP_ORIGINS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& entry : origins) {
        // Trimming allows spaces after the commas. An entry that fails the test is left out and
        // the others still count.
        const QString origin = entry.trimmed();
        const QUrl url(origin, QUrl::StrictMode);
        // Only https origins: the service is never reached in the clear.
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
            config.m_bootstrapOrigins.append(origin);
    }
    // A bare host only: no scheme, port, path or user information.
    const QString host = qEnvironmentVariable("VELMORA_DEV_DOWNLOAD_HOST").trimmed().toLower();
    if (!host.isEmpty()) {
        // The text must survive a round trip through a URL: "example.com:8443" comes back as host
        // "example.com", differs from the input and is refused.
        const QUrl probe(QStringLiteral("https://") + host + QLatin1Char('/'), QUrl::StrictMode);
        if (probe.isValid() && probe.host() == host && probe.port() == -1 && probe.userInfo().isEmpty()
            && probe.path() == QLatin1String("/"))
            config.m_downloadHost = host;
    }
#endif
    return config;
}

QList<QSslCertificate> DeveloperConfiguration::extraCaCertificates() const
{
    if (m_caFile.isEmpty())
        return {};
    QFile file(m_caFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

QByteArray DeveloperConfiguration::transportKey() const
{
    if (m_transportKeyFile.isEmpty())
        return {};
    QFile file(m_transportKeyFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Returned byte for byte, unlike the document, so key bytes that happen to equal whitespace
    // are kept.
    return file.readAll();
}

QByteArray DeveloperConfiguration::transportDocument() const
{
    if (m_transportDocumentFile.isEmpty())
        return {};
    QFile file(m_transportDocumentFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().trimmed();
}
