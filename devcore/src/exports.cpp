// The exported C functions. Each is a thin shell over CoreRuntime; the build variants
// leave some out or change one (ZYN_WITHOUT_QLOG, ZYN_WITHOUT_GET_UDP_FAIL_LOUD,
// ZYN_ACCEPT_ANY_ACTIVE_OUTBOUND).
#include "../include/zyncore.h"

#include "control_file.h"
#include "core_runtime.h"
#include "crash_dump.h"
#include "probe.h"
#include "traffic_daemon.h"

#include "devcore/groups/json/json_checks.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using nlohmann::json;
using zyn::ControlFile;
using zyn::CoreRuntime;
using zyn::CrashDump;

namespace {
// The functions below keep no state of their own. What one call leaves for a later one, such as
// the error text that zyn_last_error reads, lives in this single instance.
CoreRuntime& rt()
{
    return CoreRuntime::instance();
}

// The caller evaluates real before the control file is consulted, so the runtime is queried even
// when a scripted value replaces the result. That suits plain reads; calls that change something
// apply the control file first, so a scripted result skips the action.
template <typename T> T scriptedOr(const char* name, T real)
{
    if (auto rc = ControlFile::apply(name))
        return static_cast<T>(*rc);
    return real;
}

// Both branches hand the text out through give, because the caller returns it through zyn_frs,
// which passes the pointer to release.
char* document(const char* objectKey, const char* textKey, const json& real)
{
    if (auto text = ControlFile::documentOverride(objectKey, textKey))
        return rt().give(*text);
    return rt().give(real.dump());
}

} // namespace

extern "C" {

int32_t zyn_set_crash_dir(const char* directory)
{
    return rt().setCrashDir(directory);
}
int32_t zyn_setup(const char* data_directory)
{
    return rt().setup(data_directory);
}
int32_t zyn_begin(const char* config_json)
{
    return rt().begin(config_json);
}
int32_t zyn_end(void)
{
    return rt().end();
}

// Without a scripted code the result is 1 or 0; a scripted one is passed on as it is, cut to 32
// bits.
int32_t zyn_state(void)
{
    if (auto rc = ControlFile::apply("zyn_state"))
        return static_cast<int32_t>(*rc);
    return rt().running() ? 1 : 0;
}

int32_t zyn_lifecycle_state(void)
{
    if (auto rc = ControlFile::apply("zyn_lifecycle_state"))
        return static_cast<int32_t>(*rc);
    return rt().lifecycle();
}

// A "version" of null yields a null pointer and a string replaces the version. A missing key or
// another type, such as a number, falls through to kCoreVersion.
char* zyn_ver(void)
{
    json doc = ControlFile::read();
    if (doc.contains("version")) {
        if (doc["version"].is_null())
            return nullptr;
        if (doc["version"].is_string())
            return rt().give(doc["version"].get<std::string>());
    }
    return rt().give(zyn::kCoreVersion);
}

char* zyn_last_error(void)
{
    // Null means that no error text is recorded, so callers must check the pointer before reading
    // it.
    const std::string e = rt().lastError();
    return e.empty() ? nullptr : rt().give(e);
}

void zyn_frs(char* text)
{
    rt().release(text);
}

#ifndef ZYN_WITHOUT_QLOG
char* zyn_qlog(void)
{
    return rt().give(rt().logText());
}
#endif

int32_t zyn_set_udp_fail_loud(int32_t on)
{
    if (auto rc = ControlFile::apply("zyn_set_udp_fail_loud"))
        return static_cast<int32_t>(*rc);
    // Any nonzero input is stored as 1. A scripted result returns earlier and leaves the flag
    // unchanged.
    rt().udpFailLoud = on ? 1 : 0;
    return 0;
}

#ifndef ZYN_WITHOUT_GET_UDP_FAIL_LOUD
int32_t zyn_get_udp_fail_loud(void)
{
    return rt().udpFailLoud.load();
}
#endif

int32_t zyn_set_file_log_enabled(int32_t enabled)
{
    return rt().setFileLogEnabled(enabled != 0);
}

int64_t zyn_qu(void)
{
    return scriptedOr<int64_t>("zyn_qu", rt().totalUp());
}
int64_t zyn_qd(void)
{
    return scriptedOr<int64_t>("zyn_qd", rt().totalDown());
}

char* zyn_capabilities(void)
{
    return document("capabilities", "capabilities_text", rt().capabilities());
}
char* zyn_runtime_status(void)
{
    return document("runtime_status", "runtime_status_text", rt().runtimeStatus());
}

// The form of the request picks the answer. The plain text p0 fails to parse and is taken as a
// tag, as is the JSON string "p0"; both get the report for that one outbound. Null, an empty text,
// or valid JSON that is neither a string nor an object with a "tags" array gets the whole traffic
// document, so a bare 123 does not work as a tag.
char* zyn_egress_traffic(const char* request_json)
{
    // Past the depth limit it is no request document; as any other non-JSON text it names a tag.
    json req = !request_json                     ? json::object()
        : devcore::withinJsonDepth(request_json) ? json::parse(request_json, nullptr, false)
                                                 : json(json::value_t::discarded);
    // The client asks with the outbound tag itself ("p0", "proxy", "p2"), plain or as a JSON text.
    if (request_json && (req.is_string() || (req.is_discarded() && *request_json))) {
        const std::string tag = req.is_string() ? req.get<std::string>() : std::string(request_json);
        return document("egress_traffic", "egress_traffic_text", rt().egressReport(tag));
    }
    json doc = rt().trafficDocument();
    if (req.is_object() && req.contains("tags") && req["tags"].is_array()) {
        // Only tags already in per_tag are copied: unknown ones and non-strings drop out, repeats
        // collapse into one key, and an empty list leaves per_tag empty. The other fields of the
        // document are not filtered.
        json only = json::object();
        for (const auto& t : req["tags"])
            if (t.is_string() && doc["per_tag"].contains(t.get<std::string>()))
                only[t.get<std::string>()] = doc["per_tag"][t.get<std::string>()];
        doc["per_tag"] = only;
    }
    doc["running"] = rt().running();
    return document("egress_traffic", "egress_traffic_text", doc);
}

char* zyn_query_recent_flows(uint32_t limit)
{
    // The control file's "recent_flows" (or "recent_flows_text") replaces the record.
    return document("recent_flows", "recent_flows_text", rt().flows().recent(std::clamp<uint32_t>(limit, 1, 10000)));
}

char* zyn_query_pending_flows(uint32_t limit)
{
    // The limit is forced into 1 to 500, so 0 still asks for one flow. Unlike the recent flows,
    // this answer has no control file override.
    return rt().give(rt().flows().pending(std::clamp<uint32_t>(limit, 1, 500)).dump());
}

int32_t zyn_acknowledge_uploaded_flows(const char* keys_json)
{
    if (auto rc = ControlFile::apply("zyn_acknowledge_uploaded_flows"))
        return static_cast<int32_t>(*rc);
    // Null is refused before the depth check and the parser, which both need a text.
    if (!keys_json) {
        rt().setLastError("zyn_acknowledge_uploaded_flows: key list is NULL");
        return -1;
    }
    json keys = devcore::withinJsonDepth(keys_json) ? json::parse(keys_json, nullptr, false) : json(json::value_t::discarded);
    // Text that is too deep or not JSON becomes -1 without reaching acknowledge, and so shares the
    // error message with a negative result from acknowledge itself.
    int n = keys.is_discarded() ? -1 : rt().flows().acknowledge(keys);
    if (n < 0)
        rt().setLastError("zyn_acknowledge_uploaded_flows: expected a JSON list of flow_id:revision keys");
    return n;
}

// The probe runs within this call. Failure is -1, with the reason left for zyn_last_error.
int64_t zyn_ping(const char* outbound_json, uint32_t timeout_ms)
{
    if (auto rc = ControlFile::apply("zyn_ping"))
        return *rc;
    json r = zyn::runProbe(outbound_json, timeout_ms, nullptr);
    if (r["ok"] == true)
        return r["returned_ms"].get<int64_t>();
    rt().setLastError("zyn_ping: " + r.value("error", std::string("probe failed")));
    return -1;
}

// Returns the whole probe document for success and failure alike, and does not set the last error
// as zyn_ping does.
char* zyn_ping_ex(const char* outbound_json, uint32_t timeout_ms)
{
    if (auto text = ControlFile::documentOverride("ping_ex", "ping_ex_text"))
        return rt().give(*text);
    return rt().give(zyn::runProbe(outbound_json, timeout_ms, nullptr).dump());
}

int64_t zyn_ping_ex_async(const char* outbound_json, uint32_t timeout_ms)
{
    if (auto rc = ControlFile::apply("zyn_ping_ex_async"))
        return *rc;
    return rt().probes().start(outbound_json, timeout_ms);
}

char* zyn_ping_ex_poll(int64_t task)
{
    // Null means that poll had no result to give for this task.
    auto r = rt().probes().poll(task);
    return r ? rt().give(*r) : nullptr;
}

int32_t zyn_ping_ex_cancel(int64_t task)
{
    return rt().probes().cancel(task);
}
void zyn_ping_ex_forget(int64_t task)
{
    rt().probes().forget(task);
}

int32_t zyn_set_active_outbound(const char* tag)
{
    if (auto rc = ControlFile::apply("zyn_set_active_outbound"))
        return static_cast<int32_t>(*rc);
#ifdef ZYN_ACCEPT_ANY_ACTIVE_OUTBOUND
    // A faulty core for the loader's self-test: it accepts tags that cannot exist.
    if (tag)
        return 0;
#endif
    // With ZYN_ACCEPT_ANY_ACTIVE_OUTBOUND only a null tag gets this far.
    return rt().setActiveOutbound(tag);
}

int32_t zyn_terminate_outbound_sessions(const char* tag)
{
    if (auto rc = ControlFile::apply("zyn_terminate_outbound_sessions"))
        return static_cast<int32_t>(*rc);
    // The flag tells a null tag passed here from the request for all sessions, which passes null
    // with true.
    return rt().terminateSessions(tag, false);
}

int32_t zyn_terminate_all_sessions(void)
{
    if (auto rc = ControlFile::apply("zyn_terminate_all_sessions"))
        return static_cast<int32_t>(*rc);
    return rt().terminateSessions(nullptr, true);
}

int32_t zyn_cored_start(uint16_t port)
{
    if (auto rc = ControlFile::apply("zyn_cored_start"))
        return static_cast<int32_t>(*rc);
    return rt().daemon().start(port);
}

int32_t zyn_cored_stop(void)
{
    if (auto rc = ControlFile::apply("zyn_cored_stop"))
        return static_cast<int32_t>(*rc);
    return rt().daemon().stop();
}

int32_t zyn_cored_listening_port(void)
{
    if (auto rc = ControlFile::apply("zyn_cored_listening_port"))
        return static_cast<int32_t>(*rc);
    return rt().daemon().port();
}

void zyn_debug_panic(void)
{
    CrashDump::panic("panic: debug panic triggered (zyn_debug_panic)");
}

// The signal handlers installed with the crash folder write these dumps.
void zyn_debug_segfault(void)
{
    // The signal is raised directly, with no bad memory access. If raise returns, _Exit ends the
    // process at once without exit handlers, using 128 + 11, the usual status for SIGSEGV.
    std::raise(SIGSEGV);
    std::_Exit(139);
}

void zyn_debug_divzero(void)
{
    // No division takes place. The fallback status is 128 + 8, for SIGFPE.
    std::raise(SIGFPE);
    std::_Exit(136);
}

int32_t zyn_debug_fail_engine(const char* reason)
{
    return rt().failEngine(reason ? reason : "debug failure");
}

} // extern "C"
