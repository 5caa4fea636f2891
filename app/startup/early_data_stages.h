#pragma once

// The data stages that must run before the first screen reads settings: preferences-file
// recovery, the settings, then secure storage. Each tolerates failure, so the application
// starts with defaults rather than not at all.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

class SecureStorageService;

Future<void> runEarlyDataStages();

// The secure-storage stage: waits for the key state of this run (locked counts as settled),
// then starts readiness without waiting for it. Never fails.
QCoro::Task<void> secureStorageStage(SecureStorageService& storage);
