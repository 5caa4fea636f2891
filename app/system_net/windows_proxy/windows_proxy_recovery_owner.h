#pragma once

// The owner of a stored proxy record: the ports of the connection that wrote it.

#include "app/runtime/json.h"
#include "app/system_net/windows_proxy/owned_ports.h"

// An object with "platform" "windows" and "httpPort"/"socksPort" as integers or decimal
// texts in 1..65535. Throws SystemNetFormatError "Missing Windows proxy recovery owner" or
// "Invalid Windows proxy recovery owner port".
OwnedPorts parseWindowsProxyRecoveryOwner(const Json& value);

// An integer or decimal text port in 1..65535, none otherwise.
std::optional<int> readProxyOwnerPort(const Json* value);
