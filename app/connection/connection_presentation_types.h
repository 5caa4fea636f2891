#pragma once

// How a pending teardown is presented; the status is the root shell's ShellStatus and the
// TUN preflight's answer is WindowsTunPreflightStatus.

#include "app/connection/shell_status.h"
#include "app/system_net/tun/windows_tun_preflight.h"

enum class CleanupPendingUiAction { presentDisconnecting, presentReconnecting, completeDisconnect, hold };
