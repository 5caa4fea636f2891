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
// which reads the store on a worker: parsing some 150 roots is too slow for the main thread
// at start-up.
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
    // Resolves once a build prepare() started is over (at once when none is running), so that
    // a coroutine on the main thread can wait for it instead of blocking in configuration().
    Future<void> whenBuilt() const;
    // Main thread. Blocks while a build prepare() started is still running.
    const QSslConfiguration& configuration();
    int loaded() const { return m_loaded; }
    int rejected() const { return m_rejected; }

    // Called when a peer's chain does not validate: it is always refused.
    static bool acceptBadCertificate(const QSslCertificate&) { return false; }

    // The system store as DER certificates; loadRootCertificates over systemBundlePaths().
    static QList<QByteArray> loadSystemRootCertificates();
    // The CA bundles distributions keep the system's roots in.
    static QStringList systemBundlePaths();
    // The first of bundles that holds any certificate: its PEM certificate blocks decoded but
    // not parsed (build() parses each once). Without one, the certificates of Qt's scan of the
    // system's certificate directories, each once. Throws SystemCertStoreException when neither
    // has any.
    static QList<QByteArray> loadRootCertificates(const QStringList& bundles);

private:
    void build();
    static void finishPendingBuild();
    void logBuild();

    RootLoader m_loader;
    QList<QSslCertificate> m_extraRoots;
    std::once_flag m_built;
    std::atomic<bool> m_logged { false };
    std::optional<QSslConfiguration> m_configuration;
    std::optional<Future<void>> m_preparing;
    QString m_loadFailure; // set when the store could not be read
    int m_loaded = 0;
    int m_rejected = 0;
};
