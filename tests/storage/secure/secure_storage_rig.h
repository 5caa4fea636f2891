#pragma once

// One "process run" of secure storage over a real preferences file: its own hardware id
// provider, diagnostics, journal capture and a fast stand-in for PBKDF2 (the real
// derivation is covered by the key-derivation tests). restart() starts the next run on the
// same file, as a new process would.

#include "app/platform/crypto.h"
#include "app/platform/json_preferences_store.h"
#include "app/storage/legacy_passphrase_provider.h"
#include "app/storage/secure/hardware_id_provider.h"
#include "app/storage/secure/secure_storage_service.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_hardware_id_source.h"
#include "tests/support/fake_host_facts.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <memory>

// A derivation as cheap as a hash, still bound to label and salt.
inline QByteArray fastDerive(const QByteArray& label, const QByteArray& salt)
{
    return Crypto::hmacSha256(salt, QByteArrayLiteral("test-kdf:") + label);
}

// Waits for a future that may need worker results; fails the test when it never settles.
template <typename T> decltype(auto) settle(const Future<T>& future)
{
    EXPECT_TRUE(waitUntilReady(future, 20000));
    return future.result();
}

template <typename T> std::exception_ptr failureOf(const Future<T>& future)
{
    EXPECT_TRUE(waitUntilReady(future, 20000));
    return future.error();
}

inline QString messageOf(const std::exception_ptr& error)
{
    if (!error)
        return QStringLiteral("<no error>");
    try {
        std::rethrow_exception(error);
    } catch (const AppError& e) {
        return e.message();
    } catch (...) {
        return QStringLiteral("<other error>");
    }
}

class StorageRig {
public:
    explicit StorageRig(const QString& directory)
        : m_path(QDir(directory).filePath(QStringLiteral("preferences.json")))
    {
    }

    // Writes still on a worker (the outbox's, say) come back while the service can take them.
    ~StorageRig() { settleWorkers(); }

    QString path() const { return m_path; }

    // Writes the file as a previous run (or a damaged disk) left it.
    void writeFile(const QByteArray& bytes)
    {
        QFile file(m_path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }
    void writeFile(const Json& document) { writeFile(compactJson(document)); }
    Json fileDocument() const
    {
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return Json::object();
        return parseJson(file.readAll()).value_or(Json::object());
    }

    // Starts a run: a fresh store over the file, a fresh service and provider.
    SecureStorageService& start()
    {
        service.reset();
        provider.reset();
        diagnostics.reset();
        prefs = store ? store : std::shared_ptr<PreferencesStore>(JsonPreferencesStore::open(m_path));
        provider = std::make_unique<HardwareIdProvider>(source, Clock::instance());
        diagnostics = std::make_unique<StorageDiagnostics>([this](const QString& message) { breadcrumbs << message; });
        SecureStorageService::Dependencies dependencies;
        dependencies.preferences = [this] { return Future<std::shared_ptr<PreferencesStore>>::ready(prefs); };
        dependencies.hostFacts = &facts;
        dependencies.hardware = provider.get();
        dependencies.diagnostics = diagnostics.get();
        dependencies.deriver = deriver;
        dependencies.passphrase = passphrase;
        dependencies.journal = [this](const QString& category, const QString& line) { journal << category + QStringLiteral(": ") + line; };
        dependencies.changeObserver = changeObserver;
        service = std::make_unique<SecureStorageService>(std::move(dependencies));
        return *service;
    }
    // The next process run on the same file (the source's readings carry over unless reset).
    SecureStorageService& restart()
    {
        settleWorkers(); // the last run's writes land before it ends
        journal.clear();
        breadcrumbs.clear();
        return start();
    }
    // A run that is ready (fails the test otherwise).
    SecureStorageService& startReady()
    {
        SecureStorageService& storage = start();
        const Future<void> ready = storage.ready();
        EXPECT_TRUE(waitUntilReady(ready, 20000));
        if (ready.hasError())
            ADD_FAILURE() << "not ready: " << messageOf(ready.error()).toStdString();
        // Let the post-ready housekeeping finish too.
        EXPECT_TRUE(waitUntilReady(storage.pendingWrite(), 20000));
        return storage;
    }

    // The outbox reasons stored so far, in order.
    QStringList outboxReasons() const
    {
        settleWorkers(); // the outbox keeps its events in the preferences, written on a worker
        QStringList reasons;
        for (const Json& event : service->readDiagnosticOutbox())
            reasons << toQString(event.value("reason", std::string()));
        return reasons;
    }

    FakeHostFacts facts;
    FakeHardwareIdSource source;
    HostKeyDerivation::Deriver deriver = &fastDerive;
    std::function<void(const QString&)> changeObserver;
    const LegacyPassphraseProvider* passphrase = nullptr; // the built-in one unless set
    std::shared_ptr<PreferencesStore> store; // set to use a fake store instead of the file
    std::shared_ptr<PreferencesStore> prefs;
    std::unique_ptr<HardwareIdProvider> provider;
    std::unique_ptr<StorageDiagnostics> diagnostics;
    std::unique_ptr<SecureStorageService> service;
    QStringList journal;
    QStringList breadcrumbs;

private:
    QString m_path;
};

// Virtual time, a temporary directory and a rig over a file in it.
class SecureStorageTest : public VirtualTimeTest {
protected:
    SecureStorageTest()
        : rig(m_dir.path())
    {
        clock().setWallTime(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    }

    qint64 nowSeconds() { return clock().wallNowMs() / 1000; }
    Json file() const { return rig.fileDocument(); }
    std::optional<QString> fileText(const char* key) const
    {
        const Json document = file();
        if (!document.contains(key) || !document.at(key).is_string())
            return std::nullopt;
        return toQString(document.at(key).get<std::string>());
    }

    QTemporaryDir m_dir;
    StorageRig rig;
};
