#pragma once

// One device of the account, as "device.list" and "device.register" replies carry it.

#include "app/runtime/json.h"

#include <QString>

#include <optional>

struct DeviceInfo {
    QString deviceId;
    QString deviceName = QStringLiteral("Unknown Device");
    QString deviceType = QStringLiteral("unknown");
    qint64 lastActive = 0; // Unix seconds
    bool isCurrent = false;
    bool isOnline = false;
    std::optional<QString> clientVersion;

    // Texts, bools and a number where present and not null (absent or null take the
    // defaults above; "last_active" is truncated). Throws IdentityFormatError for a member of
    // another type.
    static DeviceInfo fromJson(const Json& json);
    // Every member; "client_version" only when present.
    Json toJson() const;

    bool operator==(const DeviceInfo&) const = default;
};
