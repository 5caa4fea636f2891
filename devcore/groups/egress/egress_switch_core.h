// The core's side of the two-phase egress switch: configure, identity, arm, switch, ack and
// recovery. The switch state (clean, prepared, committed) and the generation counter live in
// a file in the data directory, so a client that ends between phases finds them at its next
// start. Every call is thread-safe; each returns the complete reply document.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

class EngineHost;

class EgressSwitchCore {
public:
    using DirectoryFn = std::function<std::string()>;
    using HostFn = std::function<EngineHost*()>;

    EgressSwitchCore(DirectoryFn dataDirectory, HostFn host);

    Json configure(std::string_view request);
    Json identity(std::string_view request);
    Json arm(std::string_view request);
    // forcedOutcome, from the control file, makes the switch answer "failed", "superseded",
    // "data_plane_unavailable" (each leaving the switch prepared) or "committed_but_not_persisted"
    // (the swap happens and the commit is kept in memory only).
    Json switchEgress(std::string_view request, const std::optional<std::string>& forcedOutcome = std::nullopt);
    Json ack(std::string_view request);
    Json recovery();

    // The state file below a data directory.
    static std::string stateFileIn(const std::string& dataDirectory);

private:
    enum class Phase { clean, prepared, committed };

    struct State {
        Phase phase = Phase::clean;
        std::string scopeId;
        std::string operationId;
        int64_t generationId = 0;
        std::string fingerprint;
        int64_t generationCounter = 0;
    };

    // Loads the state and the fingerprint key of the current data directory; an error reply
    // when there is none or it cannot be read.
    std::optional<Json> ensureLoaded();
    void persist(const State& state); // throws on failure
    std::string fingerprintOf(const Json& outbound) const;
    bool switchReady() const;

    DirectoryFn dataDirectory_;
    HostFn host_;
    std::mutex mutex_;
    std::string loadedDirectory_;
    std::string loadError_;
    std::string fingerprintKey_;
    std::string configuredScope_;
    State state_;
};

} // namespace devcore
