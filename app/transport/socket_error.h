#pragma once

#include "app/runtime/app_error.h"

#include <optional>

// A failure of the socket layer. osCode is the operating system's error number when
// one is known; the transient test of the connector reads it. A failed name lookup says so
// (hostNotFound), as the failover counts those apart.
class SocketError : public AppError {
public:
    explicit SocketError(const QString& message, std::optional<int> osCode = std::nullopt, QString address = {}, int port = 0)
        : AppError(QStringLiteral("socket"), message)
        , m_osCode(osCode)
        , m_address(std::move(address))
        , m_port(port)
    {
    }

    static SocketError hostNotFound(const QString& message, QString address = {}, int port = 0)
    {
        SocketError error(message, std::nullopt, std::move(address), port);
        error.m_hostLookup = true;
        return error;
    }

    std::optional<int> osCode() const { return m_osCode; }
    const QString& address() const { return m_address; }
    int port() const { return m_port; }
    bool isHostLookup() const { return m_hostLookup; }

private:
    std::optional<int> m_osCode;
    QString m_address;
    int m_port;
    bool m_hostLookup = false;
};
