#pragma once

// The owner stored with a Windows system-proxy backup: {"platform": "windows",
// "httpPort", "socksPort"}. The proxy recovery of a later start reads it to know which
// ports the proxy it finds were the application's.

#include "app/runtime/json.h"

struct WindowsProxyRecoveryOwner {
    int httpPort = 0;
    int socksPort = 0;

    bool operator==(const WindowsProxyRecoveryOwner&) const = default;

    // Throws CoreFormatError "Missing Windows proxy recovery owner" or "Invalid Windows
    // proxy recovery owner port" (numeric texts are accepted; ports 1..65535).
    static WindowsProxyRecoveryOwner parse(const Json& value);
};
