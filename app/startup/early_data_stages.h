#pragma once

// The data stages that must run before the first screen reads settings: preferences-file
// recovery, then the settings, then the routing-rules services are installed. Each tolerates
// failure, so the application starts with defaults rather than not at all.

#include "app/runtime/future.h"

Future<void> runEarlyDataStages();
