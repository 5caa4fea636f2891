#pragma once

// The process's preferences: the JSON store over PreferencesLocation::path(), opened once. A
// failed open is not kept, so the next call tries again. A write that does not reach the
// disk is logged here, as the file's owner.
//
// Threads: main thread.

#include "app/platform/preferences_store.h"

namespace ProcessPreferences {

PreferencesSource source();

} // namespace ProcessPreferences
