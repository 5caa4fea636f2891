#pragma once

// The process's multi-path quality feature over the core bindings, the core service's
// connection, the session cache's plan subscription and the service facade.

#include "app/egress/mirel_entry_quality.h"

#include <optional>

class SessionCache;

MirelEntryQuality& processMirelEntryQuality();

// The multi-path configuration of the slot: an account subscription's text, trimmed, or the
// member of a decoded reply object; none for an empty text or anything else.
std::optional<QString> mirelConfigFromCache(const SessionCache& cache);
