// Thin C wrappers over the groups: decode the arguments, apply the control file's script for
// the export (delay, return code, error text, or a whole reply), call the group and hand its
// result back as a core-owned string or a code.
#include "devcore/groups/exports_groups.h"
#include "devcore/groups/groups_for_base.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "devcore/groups/bundles/bundle_store.h"
#include "devcore/groups/core_conventions.h"
#include "devcore/groups/egress/egress_switch_core.h"
#include "devcore/groups/host/engine_host.h"
#include "devcore/groups/multipath/multipath_quality.h"
#include "devcore/groups/routing/provider_contract_judge.h"
#include "devcore/groups/swap/outbound_swapper.h"
#include "devcore/groups/transport/reality_request.h"
#include "devcore/groups/transport/transport_signature.h"
#include "devcore/groups/tun/tun_simulator.h"

extern "C" int32_t zyn_begin(const char* config_json);

using devcore::Json;

namespace {

// The groups' state is created on first use and never destroyed, so a worker thread still
// inside an export at process exit never meets it torn down.
[[maybe_unused]] int64_t unixNow()
{
    return int64_t(std::time(nullptr));
}

[[maybe_unused]] devcore::EgressSwitchCore& egress()
{
    static auto* instance = new devcore::EgressSwitchCore(devcoreDataDirectory, devcoreEngineHost);
    return *instance;
}

[[maybe_unused]] devcore::BundleStore& bundles()
{
    static auto* instance = new devcore::BundleStore(unixNow, devcoreDataDirectory);
    return *instance;
}

devcore::TunSimulator& tun()
{
    static auto* instance = new devcore::TunSimulator(devcoreDataDirectory, [] {
        devcore::EngineHost* host = devcoreEngineHost();
        return host && host->running();
    });
    return *instance;
}

[[maybe_unused]] devcore::MultipathQuality& multipath()
{
    static auto* instance = new devcore::MultipathQuality;
    return *instance;
}

[[maybe_unused]] devcore::OutboundSwapper& swapper()
{
    static auto* instance = new devcore::OutboundSwapper(devcoreEngineHost, []() -> std::optional<std::vector<std::string>> {
        if (!tun().active())
            return std::nullopt;
        return tun().bypass();
    });
    return *instance;
}

// The script of an export after its delay or hang has passed; nothing when unscripted. A
// hang lasts until the control file no longer asks for it.
[[maybe_unused]] std::optional<Json> scripted(const char* name)
{
    auto script = devcoreScriptFor(name);
    while (script && script->is_object() && script->value("hang", false)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        script = devcoreScriptFor(name);
    }
    if (!script || !script->is_object())
        return std::nullopt;
    if (auto delay = script->find("delay_ms"); delay != script->end() && delay->is_number_integer() && delay->get<int64_t>() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<int64_t>()));
    return script;
}

// A scripted return code replaces the call; its error text becomes the last error.
template <typename Int> bool scriptedCode(const std::optional<Json>& script, Int& rc)
{
    if (!script || !script->contains("rc") || !(*script)["rc"].is_number_integer())
        return false;
    rc = Int((*script)["rc"].get<int64_t>());
    if (script->contains("last_error") && (*script)["last_error"].is_string())
        devcoreSetLastError((*script)["last_error"].get<std::string>().c_str());
    return true;
}

// A scripted reply replaces a JSON result: a text is returned as it is, other values as JSON.
[[maybe_unused]] bool scriptedReply(const std::optional<Json>& script, char*& out)
{
    if (!script || !script->contains("reply"))
        return false;
    const Json& reply = (*script)["reply"];
    out = reply.is_null() ? nullptr : devcoreOwnedString(reply.is_string() ? reply.get<std::string>() : devcore::compactText(reply));
    return true;
}

[[maybe_unused]] char* jsonResult(const Json& doc)
{
    return devcoreOwnedString(devcore::compactText(doc));
}

[[maybe_unused]] std::string_view textArg(const char* text)
{
    return text ? std::string_view(text) : std::string_view();
}

[[maybe_unused]] int32_t codeWithError(int64_t rc, const std::string& error)
{
    if (rc < 0)
        devcoreSetLastError(error.c_str());
    return int32_t(rc);
}

// A crash trial: {"kill": "before"} ends the process as kill -9 would before the call takes
// effect, {"kill": "after"} once its effect is persisted and before the reply is handed back.
[[maybe_unused]] void killIfScripted(const std::optional<Json>& script, const char* when)
{
    if (script && script->is_object() && script->value("kill", std::string()) == when)
        std::raise(SIGKILL);
}

template <typename Fn> char* egressCall(const char* name, const char* request, Fn call)
{
    auto script = scripted(name);
    char* out = nullptr;
    if (scriptedReply(script, out))
        return out;
    if (!request)
        return jsonResult(Json { { "ok", false }, { "error_code", "invalid_request" }, { "error", "request is missing" } });
    killIfScripted(script, "before");
    Json reply = call(std::string_view(request), script);
    killIfScripted(script, "after");
    return jsonResult(reply);
}

// The outcome a scripted switch answers ({"outcome": "failed"}), or none.
[[maybe_unused]] std::optional<std::string> scriptedOutcome(const std::optional<Json>& script)
{
    if (!script || !script->is_object() || !script->contains("outcome") || !(*script)["outcome"].is_string())
        return std::nullopt;
    return (*script)["outcome"].get<std::string>();
}

[[maybe_unused]] std::optional<std::string> readTextFile(const char* path, std::string& error)
{
    if (!path || !*path) {
        error = "path is missing";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string("cannot open ") + path;
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The control file may fail the simulated data plane; each new fault text advances the
// fault sequence once.
void applyTunScript()
{
    static std::mutex mutex;
    static std::string applied;
    auto script = devcoreScriptFor("tun_data_plane");
    std::lock_guard lock(mutex);
    if (!script || !script->is_object() || script->value("state", Json()) != "failed")
        return;
    std::string fault = script->value("error", std::string("scripted TUN data-plane failure"));
    std::string key = fault + "#" + std::to_string(script->value("fault_id", int64_t(0)));
    if (key == applied || !tun().active())
        return;
    applied = key;
    tun().injectFault(fault);
}

} // namespace

Json devcoreGroupsTunDataPlane()
{
    applyTunScript();
    return tun().dataPlaneBlock();
}

Json devcoreGroupsCapabilities()
{
    Json doc = Json::object();
    doc["bundle_runtime"] = devcore::BundleStore::capability();
    doc["transactional_egress_switch"] = Json { { "schema_version", 1 }, { "preserves_existing_flows", true }, { "preflight", true },
        { "ordered_endpoint_generation", true }, { "durable_reconciliation", true } };
    doc["rule_preserving_outbound_swap"] = Json { { "schema_version", 1 }, { "preserves_routing", true },
        { "preserves_existing_flows", true }, { "connection_session_id", true } };
    doc["routing"] = Json { { "hot_reload_supported", true }, { "hot_reload_file_supported", true } };
    doc["tun"] = Json { { "supported", true }, { "simulated", true } };
    return doc;
}

bool devcoreGroupsKillSwitchEngaged()
{
    return bundles().killSwitchEngaged();
}

void devcoreGroupsEngineStopped()
{
    tun().stop();
}

extern "C" {

#ifndef ZYNCORE_OMIT_GROUP_SERVICE_API
// ---- Service API ----

char* zyn_provider_v3_select_v2(const char* input_json, int32_t mode, uint64_t now_unix)
{
    auto script = scripted("zyn_provider_v3_select_v2");
    char* out = nullptr;
    if (scriptedReply(script, out))
        return out;
    return jsonResult(devcore::ProviderContractJudge::selectContract(textArg(input_json), mode, now_unix));
}

char* zyn_provider_v3_select_mutation_v1(const char* action, const char* manifest_json)
{
    auto script = scripted("zyn_provider_v3_select_mutation_v1");
    char* out = nullptr;
    if (scriptedReply(script, out))
        return out;
    return jsonResult(devcore::ProviderContractJudge::selectMutation(textArg(action), textArg(manifest_json)));
}

#ifndef ZYNCORE_OMIT_zyn_provider_v3_validate_response_v1
char* zyn_provider_v3_validate_response_v1(const char* operation, int32_t status, const char* body, int32_t allow_fallback)
{
    auto script = scripted("zyn_provider_v3_validate_response_v1");
    char* out = nullptr;
    if (scriptedReply(script, out))
        return out;
    return jsonResult(devcore::ProviderContractJudge::validateResponse(textArg(operation), status, textArg(body), allow_fallback != 0));
}
#endif

int32_t zyn_api_transport_verify(const uint8_t* request, size_t length)
{
    auto script = scripted("zyn_api_transport_verify");
    int32_t rc = 0;
    if (scriptedCode(script, rc))
        return rc;
    if (!request)
        return -1;
    return devcore::TransportSignature::verifyRequest(std::string_view(reinterpret_cast<const char*>(request), length));
}

char* zyn_api_reality_request_v2(const uint8_t* request, size_t length)
{
    auto script = scripted("zyn_api_reality_request_v2");
    char* out = nullptr;
    if (scriptedReply(script, out))
        return out;
    std::string_view text = request ? std::string_view(reinterpret_cast<const char*>(request), length) : std::string_view();
    return jsonResult(devcore::RealityRequest::perform(text));
}

#endif

#ifndef ZYNCORE_OMIT_GROUP_BUNDLES
// ---- Bundles ----

int32_t zyn_bundle_load_many(const char* bundles_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_bundle_load_many"), rc))
        return rc;
    std::string error;
    return codeWithError(bundles().loadMany(textArg(bundles_json), error), error);
}

int32_t zyn_bundle_activate(const char* bundle_id)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_bundle_activate"), rc))
        return rc;
    std::string error;
    return codeWithError(bundles().activate(textArg(bundle_id), error), error);
}

char* zyn_bundle_status(void)
{
    char* out = nullptr;
    if (scriptedReply(scripted("zyn_bundle_status"), out))
        return out;
    return jsonResult(bundles().status());
}

int32_t zyn_bundle_set_kill_switch(void)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_bundle_set_kill_switch"), rc))
        return rc;
    return bundles().setLocalKillSwitch();
}

int32_t zyn_bundle_clear_kill_switch(void)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_bundle_clear_kill_switch"), rc))
        return rc;
    return bundles().clearLocalKillSwitch();
}

#ifndef ZYNCORE_OMIT_zyn_bundle_get_capability
char* zyn_bundle_get_capability(void)
{
    return jsonResult(devcore::BundleStore::capability());
}
#endif

int32_t zyn_bundle_set_client_identity(const char* identity_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_bundle_set_client_identity"), rc))
        return rc;
    std::string error;
    return codeWithError(bundles().setClientIdentity(textArg(identity_json), error), error);
}

int32_t zyn_bundle_set_session_key(const char* hex_key)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_bundle_set_session_key"), rc))
        return rc;
    std::string error;
    return codeWithError(bundles().setSessionKey(textArg(hex_key), error), error);
}

int32_t zyn_bundle_clear_remote_kill_switch(const char* switch_id, uint64_t sequence)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_bundle_clear_remote_kill_switch"), rc))
        return rc;
    std::string error;
    rc = bundles().clearRemoteKillSwitch(textArg(switch_id), sequence, error);
    if (rc != 0 && rc != 2)
        devcoreSetLastError(error.c_str());
    return rc;
}

#endif

#ifndef ZYNCORE_OMIT_GROUP_SWAPS
// ---- Swaps and routing ----

#ifndef ZYNCORE_OMIT_zyn_swap_outbounds
int32_t zyn_swap_outbounds(const char* request_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_swap_outbounds"), rc))
        return rc;
    std::string error;
    return codeWithError(swapper().swapOutbounds(textArg(request_json), error), error);
}
#endif

int32_t zyn_swap_outbound(const char* outbound_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_swap_outbound"), rc))
        return rc;
    std::string error;
    return codeWithError(swapper().swapOutbound(textArg(outbound_json), error), error);
}

int32_t zyn_reload_routing(const char* routing_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_reload_routing"), rc))
        return rc;
    std::string error;
    return codeWithError(swapper().reloadRouting(textArg(routing_json), error), error);
}

int32_t zyn_reload_routing_file(const char* path)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_reload_routing_file"), rc))
        return rc;
    std::string error;
    auto text = readTextFile(path, error);
    if (!text)
        return codeWithError(-1, "reload_routing_file:" + error);
    return codeWithError(swapper().reloadRouting(*text, error), error);
}

int32_t zyn_begin_file(const char* path)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_begin_file"), rc))
        return rc;
    std::string error;
    auto text = readTextFile(path, error);
    if (!text)
        return codeWithError(-1, "begin_file:" + error);
    return zyn_begin(text->c_str());
}

#endif

#ifndef ZYNCORE_OMIT_GROUP_EGRESS
// ---- Transactional egress ----

int32_t zyn_transactional_egress_build_capability_v1(void)
{
    int32_t rc = 1;
    scriptedCode(scripted("zyn_transactional_egress_build_capability_v1"), rc);
    return rc;
}

int32_t zyn_transactional_egress_connection_session_v1(void)
{
    int32_t rc = 1;
    scriptedCode(scripted("zyn_transactional_egress_connection_session_v1"), rc);
    return rc;
}

char* zyn_transactional_egress_identity(const char* request_json)
{
    return egressCall("zyn_transactional_egress_identity", request_json, [](auto r, const auto&) { return egress().identity(r); });
}

char* zyn_transactional_egress_configure(const char* request_json)
{
    return egressCall("zyn_transactional_egress_configure", request_json, [](auto r, const auto&) { return egress().configure(r); });
}

char* zyn_transactional_egress_arm(const char* request_json)
{
    return egressCall("zyn_transactional_egress_arm", request_json, [](auto r, const auto&) { return egress().arm(r); });
}

char* zyn_transactional_egress_switch(const char* request_json)
{
    return egressCall("zyn_transactional_egress_switch", request_json,
        [](auto r, const auto& script) { return egress().switchEgress(r, scriptedOutcome(script)); });
}

char* zyn_transactional_egress_ack(const char* request_json)
{
    return egressCall("zyn_transactional_egress_ack", request_json, [](auto r, const auto&) { return egress().ack(r); });
}

char* zyn_transactional_egress_recovery(void)
{
    char* out = nullptr;
    auto script = scripted("zyn_transactional_egress_recovery");
    if (scriptedReply(script, out))
        return out;
    killIfScripted(script, "before");
    return jsonResult(egress().recovery());
}

#endif

#ifndef ZYNCORE_OMIT_GROUP_MULTIPATH
// ---- Multi-path ----

int32_t zyn_mirel_subscribe(const char* config_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_mirel_subscribe"), rc))
        return rc;
    std::string error;
    return codeWithError(multipath().subscribe(textArg(config_json), error), error);
}

char* zyn_mirel_status(void)
{
    char* out = nullptr;
    if (scriptedReply(scripted("zyn_mirel_status"), out))
        return out;
    return jsonResult(multipath().status());
}

int32_t zyn_mirel_switch(void)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_mirel_switch"), rc))
        return rc;
    std::string error;
    return codeWithError(multipath().switchRelay(error), error);
}

#endif

#ifndef ZYNCORE_OMIT_GROUP_TUN
// ---- TUN ----

int32_t zyn_tun_native_start(const char* bypass_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_tun_native_start"), rc))
        return rc;
    std::string error;
    return codeWithError(tun().start(textArg(bypass_json), error), error);
}

#ifndef ZYNCORE_OMIT_zyn_tun_native_stop
void zyn_tun_native_stop(void)
{
    tun().stop();
}
#endif

int32_t zyn_update_bypass_ips(const char* bypass_json)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_update_bypass_ips"), rc))
        return rc;
    std::string error;
    return codeWithError(tun().updateBypass(textArg(bypass_json), error), error);
}

int32_t zyn_tun_native_recover_orphans(void)
{
    int32_t rc = 0;
    if (scriptedCode(scripted("zyn_tun_native_recover_orphans"), rc))
        return rc;
    std::string error;
    return codeWithError(tun().recoverOrphans(error), error);
}

char* zyn_tun_probe(void)
{
    char* out = nullptr;
    if (scriptedReply(scripted("zyn_tun_probe"), out))
        return out;
    return jsonResult(tun().probe());
}

int64_t zyn_tun_native_start_async(const char* bypass_json)
{
    auto script = scripted("zyn_tun_native_start_async");
    int64_t rc = 0;
    if (scriptedCode(script, rc))
        return rc;
    // "start_delay_ms" and "start_fails" shape the background start without replacing it.
    int delay = script ? int(script->value("start_delay_ms", int64_t(0))) : 0;
    bool fail = script && script->value("start_fails", false);
    std::string error;
    int64_t task = tun().startAsync(textArg(bypass_json), delay, fail, error);
    if (task < 0)
        devcoreSetLastError(error.c_str());
    return task;
}

int32_t zyn_tun_native_start_status(int64_t task)
{
    std::string error;
    int32_t status = tun().startStatus(task, error);
    if (status == -1)
        devcoreSetLastError(error.c_str());
    return status;
}

void zyn_tun_native_start_forget(int64_t task)
{
    tun().forget(task);
}

uint64_t zyn_tun_health_wait(uint64_t last_sequence, uint32_t timeout_ms)
{
    // With a control file, waits in short slices so a fault scripted meanwhile is seen before
    // the time-out; without one, nothing but the simulator itself can end the wait early, and
    // waking ten times a second for nothing would be most of a connected client's wake-ups.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        applyTunScript();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int64_t sliceLimit = devcoreControlFileConfigured() ? 100 : left;
        uint32_t slice = uint32_t(std::max<int64_t>(0, std::min<int64_t>(left, sliceLimit)));
        uint64_t sequence = tun().healthWait(last_sequence, slice);
        if (sequence != last_sequence || left <= 0)
            return sequence;
    }
}

int32_t zyn_tun_start_with_fd(int32_t)
{
    devcoreSetLastError("tun_start_with_fd:unsupported on this platform");
    return -1;
}

int32_t zyn_tun_prepare_direct_egress(void)
{
    devcoreSetLastError("tun_prepare_direct_egress:unsupported on this platform");
    return -1;
}

void zyn_tun_clear_direct_egress(void) { }

int32_t zyn_dns_server_start(uint16_t)
{
    devcoreSetLastError("dns_server:unsupported on this platform");
    return -1;
}

void zyn_dns_server_stop(void) { }

#endif

} // extern "C"
