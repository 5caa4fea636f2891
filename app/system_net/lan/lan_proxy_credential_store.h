#pragma once

// The LAN proxy credentials in secure storage ("lan_proxy_user" and "lan_proxy_pass", both
// sealed by the store), as the settings page and the connect use them. A save replaces the
// pair as a whole: when the second write fails the first is put back, so a failure leaves
// the old pair or the new one, never a mix.
//
// Threads: main thread.

#include "app/system_net/lan/lan_proxy_credentials.h"
#include "app/system_net/secure_value_store.h"

#include <qcoro/qcorotask.h>

#include <optional>

class LanProxyCredentialStore {
public:
    static constexpr char kUserName[] = "lan_proxy_user";
    static constexpr char kPassName[] = "lan_proxy_pass";

    explicit LanProxyCredentialStore(SecureValueStore& store);

    // The stored pair; none when either is missing or empty, or storage cannot be read.
    QCoro::Task<std::optional<LanProxyCredentials>> read();
    // The stored pair, else freshly generated credentials (not stored).
    QCoro::Task<LanProxyCredentials> readOrGenerate();
    // Trims both; ArgumentError for an empty or over-long (255 UTF-8 bytes) user or password.
    QCoro::Task<void> save(QString user, QString pass);

    // What the connect gives the core configuration: with sharing off, nothing (loopback
    // only); with sharing on and usable credentials, the override; else nothing, logged.
    QCoro::Task<std::optional<LanInboundOverride>> inboundOverride(bool lanProxyEnabled);

private:
    SecureValueStore& m_store;
};
