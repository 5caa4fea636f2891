#pragma once

// The journal worker: serves one request on a worker thread, under the journal file's lock, and
// answers with one reply map. Knows the operations "read", "selected_read", "write_new",
// "replace", "remove", "selected_write" and "selected_remove".
//
// Reply: {"ok": true, "result": ...} or {"ok": false, "type": "format" | "state" | "filesystem" |
// "other", "message": text[, "path": text or null]}.
//
// Threads: runs on a worker thread; touches no application object.

#include "app/runtime/clock.h"
#include "app/runtime/json.h"

#include <functional>
#include <optional>

struct EgressJournalWorkerContext {
    // Wall time of the request in microseconds since the epoch, for temporary file names.
    qint64 wallMicros = 0;
    // Blocks the worker's own thread between lock attempts; tests pass a tiny or no wait.
    std::function<void(Duration)> pause;
};

// The reply, or nullopt when the request cannot be answered (it is not an object).
std::optional<Json> egressJournalWorkerMain(const Json& request, const EgressJournalWorkerContext& context);
