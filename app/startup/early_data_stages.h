#pragma once

// The data stages that must run before the first screen reads settings: preferences-file
// recovery, the settings, then the restore of a system proxy a crashed run left behind.
// Each tolerates failure, so the application starts with defaults rather than not at all.

#include "app/runtime/future.h"

Future<void> runEarlyDataStages();
