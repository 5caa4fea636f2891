// The core's bundle runtime: staged and active bundles of each payload kind, the kill switch
// a bundle holds, the client identity its scopes are matched against, and the device session
// key. With a session key and a data directory the active state is kept as a last-known-good
// file sealed with a key derived from the session key, so an engaged kill switch is engaged
// again after the core restarts. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

class BundleStore {
public:
    using ClockFn = std::function<int64_t()>; // Unix seconds
    using DirectoryFn = std::function<std::string()>;

    explicit BundleStore(ClockFn now, DirectoryFn dataDirectory = {});

    static std::string lastKnownGoodFileIn(const std::string& dataDirectory);

    // Stages the envelopes of a JSON list; the number staged, or -1 with error set.
    int32_t loadMany(std::string_view text, std::string& error);
    // Activates a staged bundle; 0, or -1 with error set.
    int32_t activate(std::string_view bundleId, std::string& error);
    Json status() const;
    // The local kill switch, engaged and released by the host itself.
    int32_t setLocalKillSwitch();
    int32_t clearLocalKillSwitch();
    static Json capability();
    int32_t setClientIdentity(std::string_view text, std::string& error);
    int32_t setSessionKey(std::string_view hex, std::string& error);
    // 0 cleared; 2 nothing engaged here to clear; 1 refused, error naming the owner; -1 bad input.
    int32_t clearRemoteKillSwitch(std::string_view switchId, uint64_t sequence, std::string& error);
    // New connections are refused while this holds.
    bool killSwitchEngaged() const;

private:
    struct Row {
        std::string bundleId;
        Json envelope;
        int64_t activeSince = 0;
    };

    bool scopeMatches(const Json& payload) const;
    void saveLastKnownGoodLocked();
    void loadLastKnownGoodLocked();
    std::vector<unsigned char> lastKnownGoodKeyLocked() const;
    Json rowFor(const Row& row) const;

    ClockFn now_;
    DirectoryFn dataDirectory_;
    bool lkgLoaded_ = false;
    int64_t lkgSavedAt_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Json> staged_; // bundle id -> envelope
    std::map<std::string, Row> active_; // payload kind -> row (one active bundle per kind)
    std::vector<std::string> activeOrder_;
    std::optional<Json> killPolicy_;
    bool localKill_ = false;
    bool running_ = false;
    std::string activeBundleId_;
    int64_t lastActivation_ = 0;
    std::string lastActivationResult_ = "None";
    Json identity_ = Json::object();
    std::string sessionKeyHex_;
};

} // namespace devcore
