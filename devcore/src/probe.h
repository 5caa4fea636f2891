#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zyn {

// Measures one connection through the outbound described by `outboundJson` to the probe
// target (ZYNCORE_PROBE_TARGET or the control file's "probe_target", "host:port"). Without
// a target it falls back to reaching the node itself, handshake included. Returns the probe
// document.
nlohmann::json runProbe(const char* outboundJson, uint32_t timeoutMs, const std::atomic<bool>* cancel);

// Background probes for the asynchronous export: one thread per running task, at most
// kMaxRunningProbes at once (a start beyond that is refused, never a crash).
class ProbeTasks {
public:
    static constexpr int kMaxRunningProbes = 64;
    ~ProbeTasks();
    int64_t start(const char* outboundJson, uint32_t timeoutMs);
    // nullopt while pending or for an unknown task.
    std::optional<std::string> poll(int64_t task);
    int cancel(int64_t task);
    void forget(int64_t task);

private:
    struct Task {
        std::atomic<bool> cancelled { false };
        std::atomic<bool> done { false };
        std::mutex lock;
        std::string result;
    };
    std::mutex lock_;
    std::map<int64_t, std::shared_ptr<Task>> tasks_;
    int64_t next_ = 1;
    std::atomic<int> running_ { 0 }; // the runtime outlives detached probes: it is never destroyed
};

} // namespace zyn
