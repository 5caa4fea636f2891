#pragma once

// The stores behind the settings dialogs' Save buttons. Each either stores everything it
// was given or puts back what it had changed, then fails, so that a "Save failed" never
// leaves half a change behind. A write the preferences store reports as not persisted
// counts as a failure (SettingsWriteError).
//
// Threads: main thread.

#include "app/runtime/app_error.h"
#include "app/system_net/lan/lan_proxy_credentials.h"

#include <qcoro/qcorotask.h>

#include <QStringList>

#include <optional>

class SecureValueStore;
class SettingsService;

class SettingsWriteError : public AppError {
public:
    explicit SettingsWriteError(const QString& key)
        : AppError(QStringLiteral("settings_not_persisted"), QStringLiteral("could not store ") + key)
    {
    }
};

// Both ports explicitly, then the SOCKS listener switch when it differs from the stored
// one. When the switch cannot be stored the ports are put back as they were stored.
QCoro::Task<void> saveLocalProxyPorts(SettingsService& settings, int socksPort, int httpPort, bool socksEnabled);

// Removes both port settings (the defaults apply); the SOCKS listener switch stays.
QCoro::Task<void> resetLocalProxyPorts(SettingsService& settings);

// New credentials (when given) into secure storage, then the exposure switch. When the
// switch cannot be stored the previous credentials are put back.
QCoro::Task<void> saveLanExposure(
    SettingsService& settings, SecureValueStore& secrets, bool enabled, std::optional<LanProxyCredentials> newCredentials);

// The list as it stands (an empty one removes the setting).
QCoro::Task<void> saveCustomDnsServers(SettingsService& settings, QStringList servers);
