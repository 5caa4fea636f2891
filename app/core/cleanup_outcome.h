#pragma once

// What a disconnect teardown confirmed: the desktop networking and the core each stopped
// or not, and the stop code of zyn_end (-2 when the native stop produced none).

struct CleanupOutcome {
    bool networkingStopped = false;
    bool coreStopped = false;
    int stopCode = -2;

    bool operator==(const CleanupOutcome&) const = default;
};
