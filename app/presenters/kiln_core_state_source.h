#pragma once

// The core service as the app-wide layers read it: fail-closed, the crash recovery's
// reconnect, connected, the system proxy watchdog's report and the local ports.
//
// Threads: main thread. Forwards the service's change signals synchronously.

#include "app/presenters/core_state_source.h"

#include <functional>

class KilnCoreService;

class KilnCoreStateSource : public CoreStateSource {
    Q_OBJECT
public:
    // userDisconnect runs the connection lifecycle's user disconnect.
    KilnCoreStateSource(KilnCoreService& service, std::function<void()> userDisconnect, QObject* parent = nullptr);

    bool failClosed() const override;
    bool recoveryReconnecting() const override;
    bool running() const override;
    bool systemProxyDegraded() const override;
    std::optional<QString> systemProxyDegradedReason() const override;
    int httpPort() const override;
    int socksPort() const override;
    void disconnectByUser() override;

private:
    KilnCoreService& m_service;
    std::function<void()> m_userDisconnect;
};
