/*
 * Measures whether an outbound works and how long it takes, and reports the outcome as JSON.
 * runProbe checks the description, builds the outbound, then either connects to its server alone
 * or, when a target is configured, sends a small HTTP request through it. ProbeTasks runs the same
 * function on detached threads: start returns an id, poll fetches the result, cancel asks the
 * probe to stop and forget drops the entry. Thread and table share each task, so either may let go
 * of it first.
 */
#include "probe.h"

#include "control_file.h"
#include "core_runtime.h"
#include "outbound.h"

#include "devcore/groups/json/json_checks.h"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zyn {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

json failure(const std::string& kind, const std::string& stage, const std::string& error)
{
    return { { "ok", false }, { "failure_kind", kind }, { "degraded", false }, { "error", error }, { "failure_stage", stage } };
}

std::string probeTarget()
{
    json doc = ControlFile::read();
    // The control file comes before the environment. An empty string there counts as set, so it
    // selects the probe without a target even if the variable holds one.
    if (doc.contains("probe_target") && doc["probe_target"].is_string())
        return doc["probe_target"].get<std::string>();
    const char* env = std::getenv("ZYNCORE_PROBE_TARGET");
    return env ? env : "";
}

bool splitTarget(const std::string& t, std::string& host, uint16_t& port)
{
    auto colon = t.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = t.substr(0, colon);
    // The brackets only separate an IPv6 address from its port: "[::1]:443" gives host "::1" and
    // port 443.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    try {
        int p = std::stoi(t.substr(colon + 1));
        if (p < 1 || p > 65535)
            return false;
        port = static_cast<uint16_t>(p);
    } catch (...) {
        return false;
    }
    return true;
}

long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

} // namespace

json runProbe(const char* outboundJson, uint32_t timeoutMs, const std::atomic<bool>* cancel)
{
    if (!outboundJson)
        return failure("unknown", "config", "outbound description is NULL");
    // Tested on the raw text, so input that nests too deeply never reaches the parser.
    if (!devcore::withinJsonDepth(outboundJson))
        return failure("unknown", "config", "outbound description nests deeper than " + std::to_string(devcore::kMaxJsonDepth) + " levels");
    // With exceptions turned off, bad text gives a discarded value, which is tested next.
    json desc = json::parse(outboundJson, nullptr, false);
    if (desc.is_discarded() || !desc.is_object())
        return failure("unknown", "config", "outbound description is not a JSON object");
    OutboundConfig oc;
    oc.kind = desc.contains("c") && desc["c"].is_string() ? desc["c"].get<std::string>() : "";
    oc.tag = desc.contains("t") && desc["t"].is_string() ? desc["t"].get<std::string>() : "probe";
    oc.description = desc;
    if (oc.kind != "b3" && oc.kind != "b4" && oc.kind != "a3" && oc.kind != "a4")
        return failure("unknown", "config", "outbound kind \"" + oc.kind + "\" is not supported by the development core");
    std::string error;
    int code = 0;
    auto ob = makeOutbound(oc, error, code);
    if (!ob)
        return failure("unknown", "config", error);
    if (ob->blocks())
        return failure("target_unreachable", "route", "outbound " + oc.tag + " blocks every connection");
    const auto timeout = std::chrono::milliseconds(timeoutMs == 0 ? 5000 : timeoutMs);
    const std::string target = probeTarget();
    // The clock starts after the target lookup, so reading the control file is not measured. The
    // one budget covers dialling, handshake, request and answer together; a timeout of 0 means
    // 5000 ms.
    const auto t0 = Clock::now();
    DialBudget budget = DialBudget::within(timeout);
    budget.cancel = cancel;
    if (target.empty()) {
        // No target: how long the node takes to accept us, handshake included.
        if (ob->serverHost().empty())
            return failure("target_unreachable", "config", "no probe target configured");
        // The client's stage names: the node itself did not take the connection.
        if (!ob->handshakeOnly(budget, error))
            // A node whose certificate we refuse answered: its own stage, not a dial that timed out.
            return failure(
                "transport_failed", error.find("certificate verify failed") != std::string::npos ? "tls_handshake" : "dial", error);
        // Only one connection is made, so the cold time equals the returned time and there is no
        // warm figure.
        const long long ms = msSince(t0);
        return { { "ok", true }, { "returned_ms", ms }, { "cold_ms", ms }, { "warm_ms", nullptr },
            { "target", ob->serverHost() + ":" + std::to_string(ob->serverPort()) }, { "target_label", "node" },
            { "used_fallback_target", true }, { "used_cold_fallback", true } };
    }
    std::string host;
    uint16_t port = 0;
    if (!splitTarget(target, host, port))
        return failure("unknown", "config", "bad probe target \"" + target + "\"");
    // Cancellation is tested before dialling and again afterwards, so a cancelled probe is
    // reported as such and sends no request.
    if (cancel && *cancel)
        return failure("unknown", "cancelled", "probe cancelled");
    auto stream = ob->open(host, port, budget, error);
    if (!stream)
        return failure("transport_failed", "proxy_connect", error);
    if (cancel && *cancel)
        return failure("unknown", "cancelled", "probe cancelled");
    const std::string request = "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    uint8_t first = 0;
    // One byte is enough, so an HTTP error status counts as success too. Waiting for it matters
    // because a trojan stream opens without a reply from the server; only returned data shows that
    // the whole path works.
    if (!stream->writeAllWithin(request, budget, error) || !stream->readExactWithin(&first, 1, budget, error))
        return failure("target_unreachable", "response", "no answer from " + target + " through " + oc.tag);
    const long long ms = msSince(t0);
    return { { "ok", true }, { "returned_ms", ms }, { "cold_ms", ms }, { "warm_ms", nullptr }, { "target", target },
        { "target_label", "probe-target" }, { "used_fallback_target", false }, { "used_cold_fallback", true } };
}

ProbeTasks::~ProbeTasks() = default;

int64_t ProbeTasks::start(const char* outboundJson, uint32_t timeoutMs)
{
    auto task = std::make_shared<Task>();
    // The text is copied because the thread may outlive the caller's buffer. A string cannot hold
    // null, so isNull carries that on and runProbe can give its own message for it.
    std::string desc = outboundJson ? outboundJson : "";
    const bool isNull = outboundJson == nullptr;
    if (running_.load() >= kMaxRunningProbes) {
        CoreRuntime::instance().setLastError("zyn_ping_ex_async: " + std::to_string(kMaxRunningProbes) + " probes are already running");
        return -1;
    }
    int64_t id;
    {
        std::lock_guard g(lock_);
        id = next_++;
        tasks_[id] = task;
    }
    // Raised before the thread exists, because the thread lowers it when it ends. If the thread
    // cannot be started, the handler below undoes both this and the table entry.
    ++running_;
    try {
        // Capturing the shared pointer by value keeps the task, and the cancel flag runProbe
        // reads, alive after forget has erased the entry.
        std::thread([task, desc, isNull, timeoutMs, running = &running_] {
            json result = runProbe(isNull ? nullptr : desc.c_str(), timeoutMs, &task->cancelled);
            {
                std::lock_guard g(task->lock);
                task->result = result.dump();
                // Set after the result and under the same lock, which poll also takes before it
                // reads the text.
                task->done = true;
            }
            --*running;
        }).detach();
    } catch (const std::system_error& e) {
        --running_;
        forget(id);
        CoreRuntime::instance().setLastError(std::string("zyn_ping_ex_async: cannot start a probe thread: ") + e.what());
        return -1;
    }
    return id;
}

// Gives nullopt both for an unknown id and for a probe still running. A finished result is not
// used up by reading it; it stays until forget is called.
std::optional<std::string> ProbeTasks::poll(int64_t id)
{
    std::shared_ptr<Task> task;
    {
        std::lock_guard g(lock_);
        auto it = tasks_.find(id);
        if (it == tasks_.end())
            return std::nullopt;
        task = it->second;
    }
    if (!task->done)
        return std::nullopt;
    std::lock_guard g(task->lock);
    return task->result;
}

int ProbeTasks::cancel(int64_t id)
{
    std::lock_guard g(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end())
        return -2;
    // This only sets a flag. The probe ends when it next notices it, and its slot among the
    // running probes stays taken until then.
    it->second->cancelled = true;
    return 0;
}

// Does not stop the probe. After this call cancel can no longer reach it, so a caller wanting both
// must cancel first.
void ProbeTasks::forget(int64_t id)
{
    std::lock_guard g(lock_);
    tasks_.erase(id);
}

} // namespace zyn
