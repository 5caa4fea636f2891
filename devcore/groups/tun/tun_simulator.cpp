/*
 * Keeps the state of a pretend TUN session behind one mutex, with every change of session going
 * through the same few steps. Callers' bypass lists are parsed before the lock is taken; direct
 * and delayed starts then meet in startLocked, which needs the lock already held. Delayed starts
 * run on worker threads and leave their outcome in a task table for polling. One condition
 * variable serves both the workers' delays and the callers waiting for faults, and destruction
 * uses it to cut the delays short before joining.
 */
#include "devcore/groups/tun/tun_simulator.h"

#include <chrono>
#include <filesystem>

#include "devcore/groups/files/durable_file.h"

namespace devcore {

TunSimulator::TunSimulator(DirectoryFn dataDirectory, EngineRunningFn engineRunning)
    : dataDirectory_(std::move(dataDirectory))
    , engineRunning_(std::move(engineRunning))
{
}

TunSimulator::~TunSimulator()
{
    {
        // The flag is set under the lock so that a worker about to sleep cannot miss it. The lock
        // is released before joining, because workers need it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable())
            worker.join();
    }
}

// An empty list is valid. One bad entry rejects the whole list, possibly with out partly filled,
// so callers parse into a local vector and the live list stays as it was.
bool TunSimulator::parseBypass(std::string_view text, std::vector<std::string>& out, std::string& error) const
{
    Json list = parseJsonText(text);
    if (!list.is_array()) {
        error = "tun_bypass:not_a_list";
        return false;
    }
    out.clear();
    for (const auto& item : list) {
        if (!item.is_string() || !isIpv4Address(item.get_ref<const std::string&>())) {
            error = "tun_bypass:not_an_ipv4_address:" + (item.is_string() ? item.get<std::string>() : compactText(item));
            return false;
        }
        out.push_back(item);
    }
    return true;
}

std::string TunSimulator::markerPath() const
{
    return markerDirectory_.empty() ? std::string() : (std::filesystem::path(markerDirectory_) / "tun-bypass-routes.json").string();
}

void TunSimulator::writeMarkerLocked()
{
    if (markerDirectory_.empty())
        return;
    try {
        replaceFileDurably(markerPath(), compactText(Json(bypass_)));
    } catch (const std::exception&) {
        // The marker only helps a later recovery; TUN itself does not depend on it.
    }
}

// The caller holds mutex_. Both refusals come before any change, so a second start leaves the
// running session intact. The callbacks run under the lock and must not call back into this
// object.
int32_t TunSimulator::startLocked(const std::vector<std::string>& list, std::string& error)
{
    if (active_) {
        error = "tun_start:already_running";
        return -1;
    }
    if (engineRunning_ && !engineRunning_()) {
        error = "tun_start:engine_not_running";
        return -1;
    }
    active_ = true;
    failed_ = false;
    failure_.clear();
    bypass_ = list;
    // The directory is fixed for the session here, so later updates and the stop reach the same
    // marker even if the callback's answer changes.
    markerDirectory_ = dataDirectory_ ? dataDirectory_() : std::string();
    writeMarkerLocked();
    changed_.notify_all();
    return 0;
}

int32_t TunSimulator::start(std::string_view bypassJson, std::string& error)
{
    std::vector<std::string> list;
    if (!parseBypass(bypassJson, list, error))
        return -1;
    std::lock_guard lock(mutex_);
    return startLocked(list, error);
}

void TunSimulator::stop()
{
    std::lock_guard lock(mutex_);
    if (!active_)
        return;
    active_ = false;
    failed_ = false;
    bypass_.clear();
    // Removal happens under the lock, so a start on another thread cannot have its new marker
    // deleted. A failed removal does not keep TUN active.
    if (!markerDirectory_.empty()) {
        try {
            removeFileDurably(markerPath());
        } catch (const std::exception&) {
        }
    }
    changed_.notify_all();
}

int32_t TunSimulator::updateBypass(std::string_view bypassJson, std::string& error)
{
    std::vector<std::string> list;
    if (!parseBypass(bypassJson, list, error))
        return -1;
    std::lock_guard lock(mutex_);
    if (!active_) {
        error = "tun_bypass:tun_not_running";
        return -1;
    }
    // The new list replaces the old one entirely; nothing is merged.
    bypass_ = list;
    writeMarkerLocked();
    return 0;
}

int32_t TunSimulator::recoverOrphans(std::string& error)
{
    std::lock_guard lock(mutex_);
    if (active_)
        return 0; // the routes belong to the running session
    // The callback is asked afresh because markerDirectory_ is only filled by a start in this
    // process.
    std::string dir = dataDirectory_ ? dataDirectory_() : std::string();
    if (dir.empty())
        return 0;
    auto path = std::filesystem::path(dir) / "tun-bypass-routes.json";
    try {
        auto bytes = readSmallFile(path, 1 << 20);
        if (!bytes)
            return 0;
        Json list = parseJsonText(*bytes);
        // A marker that is not a list counts as 0 routes but is still removed. The count is
        // returned only once removal succeeds.
        int32_t count = list.is_array() ? int32_t(list.size()) : 0;
        removeFileDurably(path);
        return count;
    } catch (const std::exception& e) {
        error = std::string("tun_recover_orphans:") + e.what();
        return -1;
    }
}

Json TunSimulator::probe() const
{
    std::lock_guard lock(mutex_);
    Json doc = Json::object();
    doc["can_start"] = !active_;
    doc["errors"] = active_ ? Json::array({ "TUN is already running" }) : Json::array();
    doc["simulated"] = true;
    return doc;
}

int64_t TunSimulator::startAsync(std::string_view bypassJson, int delayMs, bool fail, std::string& error)
{
    std::vector<std::string> list;
    if (!parseBypass(bypassJson, list, error))
        return -1;
    std::lock_guard lock(mutex_);
    int64_t task = ++nextTask_;
    // The task is entered as pending before its worker exists, so a poll with the returned id
    // finds it. The worker captures copies because it outlives this call.
    tasks_[task] = Task {};
    workers_.emplace_back([this, task, list, delayMs, fail] {
        std::unique_lock lock(mutex_);
        // The wait releases the mutex, and its predicate looks only at stopping_, so notifications
        // from starts, stops or faults do not shorten the delay.
        changed_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stopping_; });
        auto it = tasks_.find(task);
        // A task forgotten during the delay never starts TUN.
        if (it == tasks_.end() || stopping_)
            return;
        if (fail) {
            it->second = Task { -1, "tun_start:scripted_failure" };
            return;
        }
        std::string startError;
        int32_t rc = startLocked(list, startError);
        it->second = rc == 0 ? Task { 1, "" } : Task { -1, startError };
    });
    return task;
}

int32_t TunSimulator::startStatus(int64_t task, std::string& error)
{
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task);
    if (it == tasks_.end())
        return -2;
    // The outcome stays in the table until forget, so repeated polls give the same answer.
    if (it->second.status == -1)
        error = it->second.error;
    return it->second.status;
}

void TunSimulator::forget(int64_t task)
{
    std::lock_guard lock(mutex_);
    tasks_.erase(task);
}

uint64_t TunSimulator::healthWait(uint64_t lastSequence, uint32_t timeoutMs)
{
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a fault injected between two calls is not lost:
    // with lastSequence 0 and one earlier fault, the call returns 1 at once. An unchanged result
    // means a timeout or shutdown.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return faultSequence_ != lastSequence || stopping_; });
    return faultSequence_;
}

void TunSimulator::injectFault(const std::string& error)
{
    {
        std::lock_guard lock(mutex_);
        // The session stays active after a fault; a stop or a fresh start clears the failed flag.
        // Repeated faults each advance the sequence.
        failed_ = true;
        failure_ = error;
        ++faultSequence_;
    }
    changed_.notify_all();
}

bool TunSimulator::active() const
{
    std::lock_guard lock(mutex_);
    return active_;
}

std::vector<std::string> TunSimulator::bypass() const
{
    std::lock_guard lock(mutex_);
    return bypass_;
}

Json TunSimulator::dataPlaneBlock() const
{
    std::lock_guard lock(mutex_);
    Json doc = Json::object();
    doc["schema_version"] = 1;
    doc["state"] = !active_ ? "inactive" : failed_ ? "failed" : "running";
    if (failed_)
        doc["error"] = failure_;
    doc["simulated"] = true; // no device carries packets
    doc["data_plane"] = "simulated";
    doc["bypass_count"] = bypass_.size();
    return doc;
}

} // namespace devcore
