/*
 * Runs one blocking probe through functions looked up in the core library and returns the outcome
 * as JSON. There are three routes, tried in order: start a task and poll it, make one call that
 * returns a document, or make one call that returns bare milliseconds. A task the core has
 * accepted decides the outcome alone; the later routes serve when exports are missing, the start
 * is refused or the structured reply is unusable.
 */
#include "app/nodes/latency/latency_probe.h"

#include "app/nodes/latency/latency_probe_result.h"
#include "app/platform/native_library.h"

#include <chrono>
#include <thread>

namespace {

constexpr int kPollPauseMs = 50;
// Added to the time-out so the core can still report its own time-out before polling stops: a 5000
// ms probe is polled for up to 6000 ms.
constexpr int kPollGraceMs = 1000;

// Decodes one core text and releases it exactly once, whatever the decoding does.
std::optional<Json> takeProbeDocument(char* text, void (*freeString)(char*))
{
    struct Release {
        char* text;
        void (*freeString)(char*);
        ~Release() { freeString(text); }
    } release { text, freeString };
    // Passed on as a JSON string, which parseProbeResult decodes. Writing it out again through
    // toJson gives the same form as the plain route, and nothing returned points into the core's
    // text.
    const std::optional<LatencyProbeResult> result = parseProbeResult(Json(std::string(text)));
    if (!result)
        return std::nullopt;
    return result->toJson();
}

// Ties the forget call to the scope, so it runs on each return from the polling and also when an
// exception leaves it.
struct ForgetTask {
    void (*forget)(int64_t);
    int64_t task;
    ~ForgetTask() { forget(task); }
};

} // namespace

ProbeLoopTiming ProbeLoopTiming::worker()
{
    return ProbeLoopTiming {
        [] {
            // A steady clock, so setting the system time during a probe neither shortens nor
            // stretches the polling.
            return static_cast<qint64>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        },
        // The worker's own thread blocks between polls; the main thread never runs this.
        [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
    };
}

namespace {

// An absent symbol becomes a null F, so test the result before calling it. Nothing checks that F
// matches the export's real signature.
template <typename F> F lookupAs(const ProbeSymbolLookup& lookup, const char* name)
{
    return reinterpret_cast<F>(lookup(name));
}

} // namespace

ProbeSymbolLookup LatencyProbe::lookupIn(const NativeLibrary& library)
{
    // The lambda keeps a reference, so the library must outlive the lookup.
    return [&library](const char* name) { return library.symbol(name); };
}

std::optional<PingAsyncBindings> LatencyProbe::pingAsync(const ProbeSymbolLookup& lookup)
{
    PingAsyncBindings b;
    b.pingExAsync = lookupAs<int64_t (*)(const char*, uint32_t)>(lookup, "zyn_ping_ex_async");
    b.pingExPoll = lookupAs<char* (*)(int64_t)>(lookup, "zyn_ping_ex_poll");
    b.pingExCancel = lookupAs<int32_t (*)(int64_t)>(lookup, "zyn_ping_ex_cancel");
    b.pingExForget = lookupAs<void (*)(int64_t)>(lookup, "zyn_ping_ex_forget");
    b.freeString = lookupAs<void (*)(char*)>(lookup, "zyn_frs");
    // All or nothing: with a partial set a task could be started that cannot be polled, cancelled
    // or released.
    if (!b.pingExAsync || !b.pingExPoll || !b.pingExCancel || !b.pingExForget || !b.freeString)
        return std::nullopt;
    return b;
}

std::optional<Json> LatencyProbe::pingInWorker(const ProbeSymbolLookup& lookup, const QString& outboundJson, int timeoutMs,
    const std::function<bool()>& shouldCancel, const ProbeLoopTiming& timing)
{
    const std::string text = outboundJson.toStdString();
    // Clamped first, because a cast of -1 would turn into a time-out of 4294967295 ms.
    const uint32_t timeout = static_cast<uint32_t>(std::max(timeoutMs, 0));

    if (auto async = pingAsync(lookup)) {
        const int64_t task = async->pingExAsync(text.c_str(), timeout);
        // A negative task means that nothing was started, so the synchronous routes below are
        // still open.
        if (task >= 0) {
            // Once the core took the task it is always forgotten, and never probed twice.
            ForgetTask forget { async->pingExForget, task };
            const qint64 start = timing.nowMs();
            while (timing.nowMs() - start < qint64(timeoutMs) + kPollGraceMs && !(shouldCancel && shouldCancel())) {
                if (char* reply = async->pingExPoll(task))
                    return takeProbeDocument(reply, async->freeString);
                timing.pause(kPollPauseMs);
            }
            // A last look before cancelling, so a reply that came in during the final pause is not
            // lost.
            if (char* reply = async->pingExPoll(task))
                return takeProbeDocument(reply, async->freeString);
            // Cancel precedes forget, which follows when the scope closes on return.
            async->pingExCancel(task);
            return std::nullopt;
        }
    }

    auto pingEx = lookupAs<char* (*)(const char*, uint32_t)>(lookup, "zyn_ping_ex");
    auto freeString = lookupAs<void (*)(char*)>(lookup, "zyn_frs");
    if (pingEx && freeString) {
        if (char* reply = pingEx(text.c_str(), timeout)) {
            try {
                if (auto result = takeProbeDocument(reply, freeString))
                    return result;
            } catch (...) {
                // An undecodable document falls through to the plain export.
            }
        }
    }

    try {
        auto ping = lookupAs<int64_t (*)(const char*, uint32_t)>(lookup, "zyn_ping");
        if (!ping)
            return std::nullopt;
        const int64_t ms = ping(text.c_str(), timeout);
        if (ms < 0)
            return std::nullopt;
        return LatencyProbeResult::plainSuccess(ms).toJson();
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Json> LatencyProbe::probeOnce(const QString& libraryPath, const QString& outboundJson, int timeoutMs)
{
    try {
        // Held until the probe has returned, since the lookup and the function pointers both
        // depend on the open library.
        const std::shared_ptr<NativeLibrary> library = NativeLibrary::open(libraryPath);
        return pingInWorker(lookupIn(*library), outboundJson, timeoutMs);
    } catch (...) {
        return std::nullopt;
    }
}
