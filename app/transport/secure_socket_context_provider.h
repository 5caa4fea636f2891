#pragma once

#include "app/runtime/app_error.h"
#include "app/runtime/future.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

// The system's certificate store could not be read.
class SystemCertStoreException : public AppError {
public:
    explicit SystemCertStoreException(const QString& message)
        : AppError(QStringLiteral("cert_store"), message)
    {
    }
    QString textForm() const { return QStringLiteral("SystemCertStoreException: ") + message(); }
};

// The one TLS context of the application: peers are verified against the system's CA
// store plus the developer CA (developer builds only), by chain and host name; no pin,
// no exception for a bad certificate. Built once, on first use or ahead of it by prepare(),
// which reads the store on a worker: the store is a few hundred files, too slow for the
// main thread at start-up.
class SecureSocketContextProvider {
public:
    // DER certificates of the system store; may throw SystemCertStoreException.
    using RootLoader = std::function<QList<QByteArray>()>;

    static SecureSocketContextProvider& instance();

    SecureSocketContextProvider(RootLoader systemRoots, QList<QSslCertificate> extraRoots);
    ~SecureSocketContextProvider();
    SecureSocketContextProvider(const SecureSocketContextProvider&) = delete;
    SecureSocketContextProvider& operator=(const SecureSocketContextProvider&) = delete;

    // Builds the context on a worker; configuration() then answers at once.
    Future<void> prepare();
    // Main thread.
    const QSslConfiguration& configuration();
    int loaded() const { return m_loaded; }
    int rejected() const { return m_rejected; }

    // Called when a peer's chain does not validate: it is always refused.
    static bool acceptBadCertificate(const QSslCertificate&) { return false; }

    static QList<QByteArray> loadSystemRootCertificates();

private:
    void build();
    static void finishPendingBuild();
    void logBuild();

    RootLoader m_loader;
    QList<QSslCertificate> m_extraRoots;
    std::once_flag m_built;
    std::atomic<bool> m_logged { false };
    std::optional<QSslConfiguration> m_configuration;
    QString m_loadFailure; // set when the store could not be read
    int m_loaded = 0;
    int m_rejected = 0;
};
