// Simulated desktop TUN: the adapter's state, its bypass list, asynchronous starts and the
// data-plane fault sequence are real; no device is opened and no packet is carried. A marker
// of the bypass routes is kept in the data directory while TUN runs, so a later process can
// find the routes an unclean exit left behind. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devcore/groups/json/json_checks.h"

namespace devcore {

class TunSimulator {
public:
    using DirectoryFn = std::function<std::string()>;
    using EngineRunningFn = std::function<bool()>;

    // TUN routes into the engine, so it starts only while engineRunning() holds.
    TunSimulator(DirectoryFn dataDirectory, EngineRunningFn engineRunning);
    ~TunSimulator();

    // 0 when started; -1 with error for a malformed list, no running engine or a TUN that
    // already runs.
    int32_t start(std::string_view bypassJson, std::string& error);
    void stop();
    // 0 when the new list is live; -1 with error when TUN is not running or the list is bad.
    int32_t updateBypass(std::string_view bypassJson, std::string& error);
    // Removes the routes a previous process left; their number.
    int32_t recoverOrphans(std::string& error);
    Json probe() const;

    // Asynchronous start: a task id (> 0), or -1 with error when the list is bad. The start
    // completes after delayMs on a worker of this object.
    int64_t startAsync(std::string_view bypassJson, int delayMs, bool fail, std::string& error);
    // 0 pending, 1 started, -1 failed (error set), -2 unknown task.
    int32_t startStatus(int64_t task, std::string& error);
    void forget(int64_t task);

    // Blocks until the fault sequence differs from lastSequence or timeoutMs pass; the current
    // sequence. A timeout of 0 returns at once.
    uint64_t healthWait(uint64_t lastSequence, uint32_t timeoutMs);
    // Marks the data plane failed and advances the fault sequence.
    void injectFault(const std::string& error);

    bool active() const;
    std::vector<std::string> bypass() const;
    // The runtime status's "tun_data_plane" block.
    Json dataPlaneBlock() const;

private:
    struct Task {
        int32_t status = 0;
        std::string error;
    };

    bool parseBypass(std::string_view text, std::vector<std::string>& out, std::string& error) const;
    int32_t startLocked(const std::vector<std::string>& list, std::string& error);
    void writeMarkerLocked();
    std::string markerPath() const;

    DirectoryFn dataDirectory_;
    EngineRunningFn engineRunning_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool active_ = false;
    bool failed_ = false;
    std::string failure_;
    std::vector<std::string> bypass_;
    uint64_t faultSequence_ = 0;
    int64_t nextTask_ = 0;
    std::map<int64_t, Task> tasks_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
    std::string markerDirectory_;
};

} // namespace devcore
