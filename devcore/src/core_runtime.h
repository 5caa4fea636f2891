#pragma once

#include "engine.h"
#include "flow_log.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace zyn {

class TrafficDaemon;
class ProbeTasks;

enum Lifecycle : int { kIdle = 0, kStarting = 1, kRunning = 2, kStopping = 3 };

// Process-wide state of the core, created on first use (no static constructors run at load)
// and never destroyed, so late worker threads never see it torn down.
class CoreRuntime {
public:
    static CoreRuntime& instance();

    // Text results: allocated here, released by zyn_frs exactly once.
    char* give(const std::string& text);
    void release(char* text);
    size_t outstandingTexts() const;

    void setLastError(const std::string& text);
    std::string lastError() const;
    void log(const std::string& line);
    std::string logText() const;

    int setup(const char* dataDir);
    int setCrashDir(const char* dir);
    std::string crashDir() const;
    int setFileLogEnabled(bool on);

    int begin(const char* configJson);
    int end();
    // The engine stops by itself, as if it had died: no zyn_end, the reason as last error.
    int failEngine(const std::string& reason);
    int lifecycle() const { return lifecycle_.load(); }
    bool running() const { return lifecycle_.load() == kRunning; }

    int64_t totalUp() const;
    int64_t totalDown() const;
    nlohmann::json trafficDocument() const;
    // The egress report of one outbound tag: counters of this engine run ("scope_id") and the
    // connection session the configuration named.
    nlohmann::json egressReport(const std::string& tag) const;
    void applyEgressScript(const std::string& tag, const std::string& server, nlohmann::json& report) const;
    nlohmann::json capabilities() const;
    nlohmann::json runtimeStatus() const;

    int setActiveOutbound(const char* tag);
    int terminateSessions(const char* tag, bool all);

    // The running engine, or null; the data directory given to zyn_setup ("" before).
    std::shared_ptr<Engine> currentEngine() const;
    std::string dataDir() const;

    FlowLog& flows() { return flows_; }
    TrafficDaemon& daemon();
    ProbeTasks& probes();

    std::atomic<int> udpFailLoud { 0 };

private:
    CoreRuntime() = default;

    mutable std::mutex lock_; // last error, log, setup facts
    mutable std::mutex engineLock_; // serialises begin and end
    mutable std::mutex textsLock_;
    std::set<char*> texts_;
    std::string lastError_;
    std::deque<std::string> logLines_;
    std::string dataDir_;
    std::string crashDir_;
    bool fileLog_ = false;
    bool logDirUsable_ = false;
    std::atomic<int> lifecycle_ { kIdle };
    std::shared_ptr<Engine> engine_;
    mutable std::mutex engineRefLock_; // guards the engine_ pointer for readers
    FlowLog flows_;
    std::unique_ptr<TrafficDaemon> daemon_;
    std::unique_ptr<ProbeTasks> probes_;
    std::once_flag daemonOnce_, probesOnce_;
    int64_t startedAtMs_ = 0;
    std::atomic<uint64_t> runSerial_ { 0 }; // counts engine starts; the scope of the counters
};

constexpr const char* kCoreVersion = "0.1.0-devcore";

} // namespace zyn
