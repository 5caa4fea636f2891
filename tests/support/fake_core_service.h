#pragma once

// The core service's state as the app-wide layers watch it; tests flip it directly.

#include "app/presenters/core_state_source.h"

class FakeCoreService : public CoreStateSource {
public:
    bool failClosed() const override { return m_failClosed; }
    bool recoveryReconnecting() const override { return m_reconnecting; }
    bool running() const override { return m_running; }
    bool systemProxyDegraded() const override { return m_degraded; }
    std::optional<QString> systemProxyDegradedReason() const override { return m_reason; }
    int httpPort() const override { return m_httpPort; }
    int socksPort() const override { return m_socksPort; }
    void disconnectByUser() override
    {
        ++disconnectCalls;
        setFailClosed(false);
        setRecoveryReconnecting(false);
    }

    // Change events only on a change, as the core service publishes them.
    void setFailClosed(bool v)
    {
        if (v != m_failClosed) {
            m_failClosed = v;
            emit failClosedChanged(v);
        }
    }
    void setRecoveryReconnecting(bool v)
    {
        if (v != m_reconnecting) {
            m_reconnecting = v;
            emit recoveryReconnectingChanged(v);
        }
    }
    // A connect clears the watchdog's report, as the core service does on each connect.
    void setRunning(bool v)
    {
        if (v == m_running)
            return;
        m_running = v;
        m_degraded = false;
        m_reason.reset();
        emit runningChanged(v);
    }
    // The watchdog's report: no change event, readers poll.
    void setSystemProxyDegraded(bool degraded, std::optional<QString> reason = std::nullopt)
    {
        m_degraded = degraded;
        m_reason = std::move(reason);
    }
    void setPorts(int http, int socks)
    {
        m_httpPort = http;
        m_socksPort = socks;
    }

    int disconnectCalls = 0;

private:
    bool m_failClosed = false, m_reconnecting = false, m_running = false, m_degraded = false;
    std::optional<QString> m_reason;
    int m_httpPort = 21081, m_socksPort = 21080;
};
