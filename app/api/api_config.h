#pragma once

// The authentication values the client keeps between runs: the session token (in the client
// identity key bundle of the key manager), the panel cookie and the account panel's API token
// and authentication data (in secure storage). Values left by older versions in the plain
// preferences file are moved into secure storage once per run, and removed from that file
// whenever they are read there.
//
// Instances are cheap and share one process-wide state (memory copies, the migration flag, the
// preferences handle). Main thread.

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

#include "app/platform/preferences_store.h"

class KeyManagerAccess;
class SecureStorageAccess;
class SessionCacheAccess;

class ApiConfig {
public:
    struct Dependencies {
        SecureStorageAccess* storage = nullptr;
        KeyManagerAccess* keys = nullptr;
        SessionCacheAccess* sessions = nullptr;
        PreferencesSource preferences;
    };

    // The process's neighbours.
    ApiConfig();
    explicit ApiConfig(Dependencies deps);

    QCoro::Task<std::optional<QString>> readSessionToken();
    QCoro::Task<void> writeSessionToken(std::optional<QString> token);
    QCoro::Task<std::optional<QString>> readPanelCookie();
    QCoro::Task<void> writePanelCookie(std::optional<QString> value);
    QCoro::Task<std::optional<QString>> readApiAuthData();
    QCoro::Task<void> writeApiAuthData(std::optional<QString> value);
    QCoro::Task<std::optional<QString>> readApiToken();
    QCoro::Task<void> writeApiToken(std::optional<QString> value);

    // Forgets the process-wide state (memory copies, migration flag, preferences handle).
    static void resetSharedState();

private:
    QCoro::Task<void> migrate();
    QCoro::Task<std::shared_ptr<PreferencesStore>> preferences();
    QCoro::Task<void> writeValue(QString secureName, QString legacyKey, std::optional<QString> value);

    Dependencies m_deps;
};
