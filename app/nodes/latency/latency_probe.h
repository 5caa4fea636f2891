#pragma once

// One latency probe inside a worker: the core's asynchronous probe export with polling, else
// its structured export, else the plain one. Blocking; never call it on the main thread.

#include "app/runtime/json.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class NativeLibrary;

// Looks up an exported symbol of the probe's library handle; nullptr when absent.
using ProbeSymbolLookup = std::function<void*(const char* name)>;

// The five exports of the asynchronous probe, all from one handle.
struct PingAsyncBindings {
    int64_t (*pingExAsync)(const char*, uint32_t) = nullptr;
    char* (*pingExPoll)(int64_t) = nullptr;
    int32_t (*pingExCancel)(int64_t) = nullptr;
    void (*pingExForget)(int64_t) = nullptr;
    void (*freeString)(char*) = nullptr;
};

// Time as the probe loop sees it; tests replace both.
struct ProbeLoopTiming {
    std::function<qint64()> nowMs;
    std::function<void(int ms)> pause;

    // A steady clock and a real pause of the worker thread.
    static ProbeLoopTiming worker();
};

class LatencyProbe {
public:
    LatencyProbe() = delete;

    // All five exports, or none when one is missing.
    static std::optional<PingAsyncBindings> pingAsync(const ProbeSymbolLookup& lookup);
    // LatencyProbeResult's JSON form, or none for a failed or unusable probe.
    static std::optional<Json> pingInWorker(const ProbeSymbolLookup& lookup, const QString& outboundJson, int timeoutMs,
        const std::function<bool()>& shouldCancel = {}, const ProbeLoopTiming& timing = ProbeLoopTiming::worker());
    // Opens the library by path and probes once; any failure gives none.
    static ProbeSymbolLookup lookupIn(const NativeLibrary& library);
    static std::optional<Json> probeOnce(const QString& libraryPath, const QString& outboundJson, int timeoutMs);
};
