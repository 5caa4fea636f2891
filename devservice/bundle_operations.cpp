#include "devservice/bundle_operations.h"
#include "devservice/operation_helpers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "devservice/exchange.h"
#include "devservice/service_crypto.h"
#include "devservice/wire_format.h"

namespace devservice {

namespace {

// The account hash the client sends to its core: SHA-256 of the label, a NUL and the id.
std::string accountHashOf(const std::string& accountId)
{
    return hexEncode(sha256(std::string("tarnwell-auth-account-v1") + '\0' + accountId));
}

int64_t cursorOf(const Json& params, const std::string& kind)
{
    const Json& perKind = params.value("since_sequence", Json());
    if (perKind.is_object() && perKind.contains(kind) && perKind[kind].is_number_integer())
        return perKind[kind].get<int64_t>();
    const Json& global = params.value("since_seq", Json());
    return global.is_number_integer() ? global.get<int64_t>() : 0;
}

} // namespace

int64_t BundleOperations::nextSequence(const std::string& kind) const
{
    auto it = byKind_.find(kind);
    if (it == byKind_.end() || it->second.empty())
        return 1;
    return it->second.back().value("sequence", int64_t(0)) + 1;
}

bool BundleOperations::appliesTo(const Switch& s, const DevSession& session, const std::string& airportId) const
{
    if (s.scope == "global")
        return true;
    if (s.scope == "airport")
        return s.scopeValue == airportId;
    if (s.scope == "user")
        return s.scopeValue == session.accountId || s.scopeValue == accountHashOf(session.accountId);
    return false; // the service does not know which node a client uses
}

OperationResult BundleOperations::fetch(OperationContext& ctx, const DevSession& session)
{
    int delay = 0;
    int fail = 0;
    {
        std::lock_guard lock(mutex_);
        ++requests_;
        lastParams_ = ctx.params;
        std::swap(delay, delayNextMs_);
        std::swap(fail, failNext_);
    }
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    {
        std::lock_guard lock(mutex_);
        ++replied_;
    }
    if (fail != 0)
        return OperationResult { fail, "bundle fetch failed as scripted", Json() };
    const Json& kinds = ctx.params.value("payload_kinds", Json());
    if (!kinds.is_array() || !ctx.params.value("since_seq", Json()).is_number_integer())
        return OperationResult { 4001, "since_seq and payload_kinds required", Json() };
    std::lock_guard lock(mutex_);
    Json envelopes = Json::array();
    Json nextPerKind = Json::object();
    int64_t nextGlobal = ctx.params["since_seq"].get<int64_t>();
    for (const Json& k : kinds) {
        if (!k.is_string())
            continue;
        const std::string kind = k.get<std::string>();
        int64_t cursor = cursorOf(ctx.params, kind);
        int64_t reached = cursor;
        const std::vector<Json>& published = byKind_[kind];
        for (size_t i = 0; i < published.size(); ++i) {
            const Json& envelope = published[i];
            const int64_t sequence = envelope.value("sequence", int64_t(0));
            if (sequence <= cursor)
                continue;
            if (kind == "kill_switch") {
                const Json& payload = envelope.value("payload", Json::object());
                // Only a switch's latest bundle is served: a client that missed both the engage
                // and its release is never paused by the older one.
                const Json id = payload.value("switch_id", Json());
                const bool superseded = std::any_of(published.begin() + i + 1, published.end(),
                    [&](const Json& later) { return later.value("payload", Json::object()).value("switch_id", Json()) == id; });
                if (superseded) {
                    reached = std::max(reached, sequence);
                    continue;
                }
                Switch s { payload.value("switch_id", std::string()), sequence, payload.value("scope", std::string("global")),
                    payload.value("scope_value", std::string()) };
                if (!appliesTo(s, session, ctx.state.airportId()))
                    continue;
            }
            envelopes.push_back(envelope);
            reached = std::max(reached, sequence);
        }
        nextPerKind[kind] = reached;
        nextGlobal = std::max(nextGlobal, reached);
    }
    bool engaged = false;
    for (const Switch& s : engaged_)
        engaged = engaged || appliesTo(s, session, ctx.state.airportId());
    Json skipped = Json::array();
    for (const std::string& kind : skipped_)
        skipped.push_back(Json { { "payload_kind", kind } });
    Json data = Json::object();
    data["envelopes"] = envelopes;
    data["next_since_seq"] = nextGlobal;
    data["next_since_sequence"] = nextPerKind;
    data["skipped"] = skipped;
    data["kill_switch_state"]
        = Json { { "authoritative", true }, { "engaged", engaged }, { "evaluated_scopes", Json::array({ "global", "airport", "user" }) } };
    return OperationResult { 0, "ok", data };
}

void BundleOperations::install(OperationRegistry& registry, const SessionRegistry& sessions)
{
    registry.add("user.bundle_runtime_fetch",
        Operation { { kQuery }, true, sessions.guarded([this](OperationContext& ctx, const DevSession& s) { return fetch(ctx, s); }) });
}

void BundleOperations::reset()
{
    byKind_.clear();
    engaged_.clear();
    skipped_.clear();
    failNext_ = 0;
    delayNextMs_ = 0;
    requests_ = 0;
    replied_ = 0;
    lastParams_ = Json();
}

void BundleOperations::installControl(httplib::Server& control)
{
    control.Get("/control/bundles", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Json engaged = Json::array();
        for (const Switch& s : engaged_)
            engaged.push_back(Json { { "switch_id", s.switchId }, { "sequence", s.sequence }, { "scope", s.scope } });
        sendJson(res, Json { { "requests", requests_ }, { "replied", replied_ }, { "last_params", lastParams_ }, { "engaged", engaged } });
    });
    control.Post("/control/bundles/publish", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        const Json envelope = body.is_object() ? body.value("envelope", Json()) : Json();
        if (!envelope.is_object() || !envelope.value("payload_kind", Json()).is_string())
            return sendJson(res, Json { { "error", "envelope with a payload_kind required" } }, 400);
        std::lock_guard lock(mutex_);
        Json kept = envelope;
        const std::string kind = kept["payload_kind"];
        if (!kept.contains("sequence"))
            kept["sequence"] = nextSequence(kind);
        byKind_[kind].push_back(kept);
        sendJson(res, Json { { "sequence", kept["sequence"] } });
    });
    control.Post("/control/bundles/kill_switch", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (!body.is_object() || !body.value("engaged", Json()).is_boolean())
            return sendJson(res, Json { { "error", "\"engaged\" required" } }, 400);
        const std::string scope = body.value("scope", std::string("global"));
        const std::string value = body.value("scope_value", std::string());
        const std::string switchId = body.value("switch_id", std::string("ks-") + scope);
        std::lock_guard lock(mutex_);
        const auto ended = std::stable_partition(engaged_.begin(), engaged_.end(),
            [&](const Switch& s) { return !(s.switchId == switchId || (s.scope == scope && s.scopeValue == value)); });
        std::vector<Switch> released(ended, engaged_.end());
        engaged_.erase(ended, engaged_.end());
        if (!body["engaged"].get<bool>()) {
            // A service releases a switch with a bundle of its own, so a client that fetched the
            // engaged one moves past it; the authoritative state says released from now on.
            Json sequences = Json::array();
            for (const Switch& s : released) {
                const int64_t sequence = nextSequence("kill_switch");
                Json payload = Json { { "engaged", false }, { "switch_id", s.switchId }, { "scope", s.scope } };
                if (!s.scopeValue.empty())
                    payload["scope_value"] = s.scopeValue;
                byKind_["kill_switch"].push_back(Json { { "bundle_id", s.switchId + "-release-" + std::to_string(sequence) },
                    { "payload_kind", "kill_switch" }, { "sequence", sequence }, { "payload", payload } });
                sequences.push_back(sequence);
            }
            return sendJson(res, Json { { "engaged", false }, { "release_sequences", sequences } });
        }
        const int64_t sequence = nextSequence("kill_switch");
        Json payload = Json { { "engaged", true }, { "switch_id", switchId }, { "scope", scope } };
        if (!value.empty())
            payload["scope_value"] = value;
        for (const char* key : { "reason_code", "reason_message", "user_message" })
            if (body.contains(key) && body[key].is_string())
                payload[key] = body[key];
        payload["engaged_at"]
            = int64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        // The bundle carries the switch id, as the client's own journal records of a switch do.
        byKind_["kill_switch"].push_back(
            Json { { "bundle_id", switchId }, { "payload_kind", "kill_switch" }, { "sequence", sequence }, { "payload", payload } });
        engaged_.push_back(Switch { switchId, sequence, scope, value });
        sendJson(res, Json { { "engaged", true }, { "sequence", sequence } });
    });
    control.Post("/control/bundles/fault", [this](const httplib::Request& req, httplib::Response& res) {
        const Json body = req.body.empty() ? Json::object() : parseBoundedJson(req.body);
        if (!body.is_object())
            return sendJson(res, Json { { "error", "body is not a JSON object" } }, 400);
        std::lock_guard lock(mutex_);
        if (body.contains("fail_next") && body["fail_next"].is_number_integer())
            failNext_ = body["fail_next"].get<int>();
        if (body.contains("delay_next_ms") && body["delay_next_ms"].is_number_integer())
            delayNextMs_ = body["delay_next_ms"].get<int>();
        if (body.contains("skipped") && body["skipped"].is_array()) {
            skipped_.clear();
            for (const Json& kind : body["skipped"])
                if (kind.is_string())
                    skipped_.push_back(kind.get<std::string>());
        }
        sendJson(res, Json { { "ok", true } });
    });
    control.Delete("/control/bundles", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        reset();
        sendJson(res, Json { { "ok", true } });
    });
}

} // namespace devservice
