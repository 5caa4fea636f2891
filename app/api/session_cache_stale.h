#pragma once

// The service API client's name for the session cache's stale-generation error.
#include "app/storage/session_cache_stale.h"
