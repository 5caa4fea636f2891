#pragma once

// What this build tells the service about itself in key and device registrations.

#include "app/platform/platform_services.h"

inline constexpr char kClientVersion[] = "1.2.40";
// The device type and platform word of registrations: the build's platform name.
inline constexpr const char* kClientPlatform = kHostPlatformName;
