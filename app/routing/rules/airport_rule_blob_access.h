#pragma once

// The rule-blob downloads' view of the signed-in client: the configuration's trusted origin
// and bootstrap generation, the request scope's tenant and session generation, the device
// identifier and the session key's identifier and token.
//
// Threads: main thread.

#include "app/routing/rules/rule_blob_access.h"

#include <functional>
#include <optional>

class DeviceIdAccess;
class KeyManagerAccess;
class RequestScope;

class AirportRuleBlobAccess final : public RuleBlobAccess {
public:
    struct Neighbours {
        // AirportService: the origin of encrypted requests and the bootstrap generation.
        std::function<std::optional<QString>()> trustedOrigin;
        std::function<qint64()> bootstrapGeneration;
        const RequestScope& scope;
        DeviceIdAccess& devices;
        KeyManagerAccess& keys;
    };

    explicit AirportRuleBlobAccess(Neighbours neighbours);
    // Over the process's configuration, request scope, device manager and key manager.
    static AirportRuleBlobAccess& production();

    QUrl blobUrl(const QStringList& segments) const override;
    QCoro::Task<RuleBlobScope> captureScope(QString airportId) override;
    void checkScope(const RuleBlobScope& scope) const override;

private:
    Neighbours m_n;
};
