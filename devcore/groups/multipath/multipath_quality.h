// The multi-path quality feature: a subscription names relays, each relay is measured by
// real TCP connects (its "arm": successes, failures, average latency), and one relay is the
// selected one. Measurements run on a worker of this object. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

class MultipathQuality {
public:
    MultipathQuality() = default;
    ~MultipathQuality();

    // Config: {"relays": [{"relay_id": text, "address": host, "port": int}, ...],
    // "probe_timeout_ms": int (optional)}. 0 when subscribed (a first measurement round
    // starts), -1 with error for a malformed config.
    int32_t subscribe(std::string_view config, std::string& error);
    // {"schema_version": 1, "subscribed": bool, "selected_relay_id": text|null, "arms": [...]}.
    Json status() const;
    // Measures again and selects the relay with the best arm; 0, or -1 with error when not
    // subscribed.
    int32_t switchRelay(std::string& error);
    // Waits until no measurement round runs (for callers that need settled arms).
    void waitIdle();

private:
    struct Relay {
        std::string id;
        std::string address;
        int port = 0;
        int64_t successes = 0;
        int64_t failures = 0;
        double latencySum = 0;
    };

    void startRound(bool reselect);
    void joinWorker();

    std::mutex control_; // one subscribe or switch at a time: they own worker_
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Relay> relays_;
    int timeoutMs_ = 1000;
    int selected_ = -1;
    bool subscribed_ = false;
    bool measuring_ = false;
    uint64_t generation_ = 0;
    std::thread worker_;
};

} // namespace devcore
