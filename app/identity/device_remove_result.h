#pragma once

#include <QString>

#include <optional>

// The outcome of removing a device from the account.
struct DeviceRemoveResult {
    bool success = false;
    std::optional<QString> message;
};
