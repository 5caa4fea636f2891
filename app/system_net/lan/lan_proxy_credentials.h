#pragma once

// The account other devices of the LAN use when the local proxy is shared: the fixed user
// name and a generated password, and the override the core configuration gets from them.

#include <QString>

struct LanProxyCredentials {
    static constexpr char kDefaultUser[] = "tarnwell";

    QString user;
    QString pass;

    bool isUsable() const { return !user.isEmpty() && !pass.isEmpty(); }

    // The default user with a fresh password (not stored).
    static LanProxyCredentials generate();
};

// 16 bytes of the secure random generator in RFC 4648 base32 without padding: 26 characters
// of A-Z and 2-7.
QString generateLanProxyPassword();
QString base32NoPadding(const QByteArray& bytes);

// Both inbounds on all interfaces with this one account; loopback clients need none.
struct LanInboundOverride {
    QString listen = QStringLiteral("0.0.0.0");
    QString user;
    QString pass;
};
