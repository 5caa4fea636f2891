#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

// The developer switch that points the client at the loopback service double: an extra
// trusted CA, the bootstrap origins, the transport-document key and the download host, read from the
// environment. Only developer builds (VELMORA_DEVELOPER_BUILD) read anything; a release
// build always reports nothing configured.
//
//   VELMORA_DEV_CA_FILE            PEM file with the CA(s) to trust beside the system roots
//   VELMORA_DEV_BOOTSTRAP_ORIGINS  comma-separated https origins
//   VELMORA_DEV_TRANSPORT_KEY      path of the transport-document public key file
//   VELMORA_DEV_TRANSPORT_DOCUMENT path of the built-in signed transport document (base64)
//   VELMORA_DEV_DOWNLOAD_HOST      the host update download links may point at
class DeveloperConfiguration {
public:
    // Whether this build can be configured at all.
    static constexpr bool compiledIn()
    {
#ifdef VELMORA_DEVELOPER_BUILD
        return true;
#else
        return false;
#endif
    }

    // Reads the environment now.
    static DeveloperConfiguration fromEnvironment();

    bool isConfigured() const
    {
        return !m_caFile.isEmpty() || !m_bootstrapOrigins.isEmpty() || !m_transportKeyFile.isEmpty() || !m_transportDocumentFile.isEmpty()
            || !m_downloadHost.isEmpty();
    }
    const QString& caFile() const
    {
        return m_caFile;
    }
    const QStringList& bootstrapOrigins() const
    {
        return m_bootstrapOrigins;
    }
    const QString& transportKeyFile() const
    {
        return m_transportKeyFile;
    }
    // Lower-cased; empty when none is set or it is not a bare host name.
    const QString& downloadHost() const
    {
        return m_downloadHost;
    }

    // The certificates of the CA file; empty when none is set or it holds none.
    QList<QSslCertificate> extraCaCertificates() const;
    // The contents of the transport key file; empty when none is set or it cannot be read.
    QByteArray transportKey() const;
    // The contents of the transport document file, trimmed; empty when none is set or readable.
    QByteArray transportDocument() const;

private:
    QString m_caFile;
    QStringList m_bootstrapOrigins;
    QString m_transportKeyFile;
    QString m_transportDocumentFile;
    QString m_downloadHost;
};
