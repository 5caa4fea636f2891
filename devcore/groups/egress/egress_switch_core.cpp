/*
 * Drives a switch of the engine's "proxy" outbound through prepared and committed back to clean,
 * and answers each request with a JSON reply. A client configures a scope, gets an outbound's
 * fingerprint from identity, arms an operation with it, switches, and then acknowledges the
 * result; recovery tells it what to do with a switch left unresolved. Each public request takes
 * the mutex and runs ensureLoaded before it looks at the shared state. Arm and ack write the new
 * state to disk before adopting it in memory, while a switch changes the engine first and records
 * the commit afterwards.
 */
#include "devcore/groups/egress/egress_switch_core.h"

#include <filesystem>
#include <stdexcept>

#include "devcore/groups/crypto/digests.h"
#include "devcore/groups/files/durable_file.h"
#include "devcore/groups/host/engine_host.h"

namespace devcore {

namespace {

constexpr const char* kContract = "host_replay@1";
constexpr const char* kProtocolScope = "xray_outbound@1";
constexpr const char* kPreflightProfile = "operator_default@1";

Json okReply(Json result)
{
    return Json { { "ok", true }, { "result", std::move(result) } };
}

// The code sits at the top level beside the message. Failures of the swap itself are built in
// switchEgress instead and carry a status and generation in place of a code.
Json errorReply(const char* code, const std::string& message)
{
    return Json { { "ok", false }, { "error_code", code }, { "error", message } };
}

// Indexed by the numeric value of Phase, so the order has to follow the enum. persist writes these
// words to the state file and ensureLoaded compares against them, so renaming one makes existing
// files unreadable.
const char* phaseName(int phase)
{
    static const char* names[] = { "clean", "prepared", "committed" };
    return names[phase];
}

// Accepts the integer 1 only: 1.0, "1" and the null that stands in for an absent key all give
// false.
bool isSchemaOne(const Json& value)
{
    return value.is_number_integer() && value.get<int64_t>() == 1;
}

bool isText(const Json& object, const char* key, const char* expected)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Not the client's "transactional-egress": the client's journal and the core's own state
// must never share a directory.
std::filesystem::path egressDirectory(const std::string& dataDirectory)
{
    return std::filesystem::path(dataDirectory) / "core-transactional-egress";
}

} // namespace

// Touches no file; the state is read on the first request, when the data directory may have become
// known.
EgressSwitchCore::EgressSwitchCore(DirectoryFn dataDirectory, HostFn host)
    : dataDirectory_(std::move(dataDirectory))
    , host_(std::move(host))
{
}

std::string EgressSwitchCore::stateFileIn(const std::string& dataDirectory)
{
    return (egressDirectory(dataDirectory) / "core-state-v1.json").string();
}

// Runs with mutex_ held. The outcome is remembered per directory, failures included: after a
// failed load each later request gets the same error until the directory changes, and the files
// are not read again. An empty directory is not remembered, so requests begin to work once one is
// set.
std::optional<Json> EgressSwitchCore::ensureLoaded()
{
    std::string dir = dataDirectory_ ? dataDirectory_() : std::string();
    if (dir.empty())
        return errorReply("persistence_failed", "no data directory; call zyn_setup first");
    if (dir == loadedDirectory_) {
        if (!loadError_.empty())
            return errorReply("internal_error", loadError_);
        return std::nullopt;
    }
    // Recorded before anything is read, so that a failure below is tied to this directory. The
    // configured scope is dropped as well, which means configure has to be called again after a
    // directory change.
    loadedDirectory_ = dir;
    loadError_.clear();
    configuredScope_.clear();
    state_ = State {};
    try {
        auto keyPath = egressDirectory(dir) / "fingerprint-key";
        auto key = readSmallFile(keyPath, 256);
        if (key && isLowerHex64(*key)) {
            fingerprintKey_ = *key;
        } else if (!key) {
            // Only an absent key file leads to a new key. A malformed one is an error, because a
            // replacement key would change the fingerprint of each outbound and a switch already
            // armed could no longer be matched.
            auto bytes = randomBytes(32);
            if (bytes.empty())
                throw std::runtime_error("no random bytes for the fingerprint key");
            fingerprintKey_ = toHex(bytes.data(), bytes.size());
            replaceFileDurably(keyPath, fingerprintKey_);
        } else {
            throw std::runtime_error("fingerprint key file is malformed");
        }

        auto bytes = readSmallFile(stateFileIn(dir), 65536);
        // Without a state file the fresh State stands: clean, counter 0, so the first arm gets
        // generation 1.
        if (bytes) {
            Json doc = parseJsonText(*bytes);
            // The object test comes first because value() throws on anything else.
            if (!doc.is_object() || !isSchemaOne(doc.value("schema_version", Json())))
                throw std::runtime_error("egress state file is not a version 1 document");
            auto counter = doc.value("generation_counter", Json());
            if (!counter.is_number_integer() || counter.get<int64_t>() < 0 || counter.get<int64_t>() > kMaxSafeInteger)
                throw std::runtime_error("egress state file has no valid generation counter");
            State loaded;
            loaded.generationCounter = counter.get<int64_t>();
            // A missing phase becomes an empty text and ends in the unknown-phase error; a phase
            // that is not a string makes value() throw, which the catch below turns into a load
            // error too.
            std::string phase = doc.value("phase", std::string());
            if (phase == "prepared" || phase == "committed") {
                loaded.phase = phase == "prepared" ? Phase::prepared : Phase::committed;
                // All four fields are checked before any is copied, and state_ is replaced only at
                // the end, so a damaged file never leaves a half-loaded switch.
                if (!isScopeId(doc.value("scope_id", Json())) || !isOperationId(doc.value("operation_id", Json()))
                    || !isSafePositiveInteger(doc.value("generation_id", Json()))
                    || !isConfigFingerprint(doc.value("config_fingerprint", Json())))
                    throw std::runtime_error("egress state file has a malformed " + phase + " switch");
                loaded.scopeId = doc["scope_id"];
                loaded.operationId = doc["operation_id"];
                loaded.generationId = doc["generation_id"];
                loaded.fingerprint = doc["config_fingerprint"];
            } else if (phase != "clean") {
                throw std::runtime_error("egress state file has an unknown phase");
            }
            state_ = loaded;
        }
    } catch (const std::exception& e) {
        loadError_ = std::string("egress state unreadable: ") + e.what();
        return errorReply("internal_error", loadError_);
    }
    return std::nullopt;
}

// Writes the state passed in, not state_, so a caller can store the next state and adopt it only
// once the write has succeeded.
void EgressSwitchCore::persist(const State& state)
{
    Json doc = Json::object();
    doc["schema_version"] = 1;
    doc["phase"] = phaseName(int(state.phase));
    doc["generation_counter"] = state.generationCounter;
    // A clean document drops the switch's fields but keeps the counter, so generation numbers go
    // on rising after a restart.
    if (state.phase != Phase::clean) {
        doc["scope_id"] = state.scopeId;
        doc["operation_id"] = state.operationId;
        doc["generation_id"] = state.generationId;
        doc["config_fingerprint"] = state.fingerprint;
    }
    replaceFileDurably(stateFileIn(loadedDirectory_), compactText(doc));
}

// Hashes a copy of the outbound under the stored key, used as its 64 hex characters without
// decoding. Since the key is kept in a file, a fingerprint handed out by identity still matches in
// switchEgress after a restart. The argument must be an object, which both callers check.
std::string EgressSwitchCore::fingerprintOf(const Json& outbound) const
{
    Json copy = outbound;
    copy.erase("connection_session_id"); // a session id does not change what is dialled
    return "hmac-sha256:" + hmacSha256Hex(fingerprintKey_, canonicalText(copy));
}

bool EgressSwitchCore::switchReady() const
{
    EngineHost* host = host_ ? host_() : nullptr;
    return !configuredScope_.empty() && state_.phase == Phase::clean && host && host->running();
}

// The scope is held in memory only, so each new process has to configure before identity or arm.
// An unresolved switch does not block the call: it succeeds with switch_ready false and
// recovery_required true.
Json EgressSwitchCore::configure(std::string_view text)
{
    std::lock_guard lock(mutex_);
    if (auto error = ensureLoaded())
        return *error;
    Json request = parseJsonText(text);
    // hasExactKeys has to come first, since the checks after it index the keys directly.
    if (!hasExactKeys(request, { "schema_version", "contract", "scope_id", "protocol_scope", "preflight_profile" })
        || !isSchemaOne(request["schema_version"]) || !isText(request, "contract", kContract)
        || !isText(request, "preflight_profile", kPreflightProfile) || !isScopeId(request["scope_id"]))
        return errorReply("invalid_request", "configure request does not match host_replay@1");
    if (!isText(request, "protocol_scope", kProtocolScope))
        return errorReply("unsupported_protocol_scope", "only xray_outbound@1 is switched");
    configuredScope_ = request["scope_id"];
    Json result = Json::object();
    result["status"] = "configured";
    result["contract"] = kContract;
    result["protocol_scope"] = kProtocolScope;
    result["switch_ready"] = switchReady();
    result["recovery_required"] = state_.phase != Phase::clean;
    return okReply(result);
}

// Computes the value that arm expects as config_fingerprint, and changes no state. An empty object
// is refused.
Json EgressSwitchCore::identity(std::string_view text)
{
    std::lock_guard lock(mutex_);
    if (auto error = ensureLoaded())
        return *error;
    if (configuredScope_.empty())
        return errorReply("invalid_lifecycle", "identity before configure");
    Json outbound = parseJsonText(text);
    if (!outbound.is_object() || outbound.empty())
        return errorReply("invalid_request", "identity request must be an outbound object");
    Json result = Json::object();
    result["schema_version"] = 1;
    result["protocol_scope"] = kProtocolScope;
    result["config_fingerprint"] = fingerprintOf(outbound);
    return okReply(result);
}

// Reserves a generation for one operation and records it as prepared; the engine is not touched.
// Repeating the same request is harmless: with the counter at 4 the first arm answers "armed" with
// generation 5, and a repeat answers "already_armed", still with 5.
Json EgressSwitchCore::arm(std::string_view text)
{
    std::lock_guard lock(mutex_);
    if (auto error = ensureLoaded())
        return *error;
    if (configuredScope_.empty())
        return errorReply("invalid_lifecycle", "arm before configure");
    Json request = parseJsonText(text);
    if (!hasExactKeys(request, { "schema_version", "operation_id", "scope_id", "protocol_scope", "config_fingerprint" })
        || !isSchemaOne(request["schema_version"]) || !isOperationId(request["operation_id"]) || !isScopeId(request["scope_id"])
        || !isConfigFingerprint(request["config_fingerprint"]))
        return errorReply("invalid_request", "arm request does not match its schema");
    if (!isText(request, "protocol_scope", kProtocolScope))
        return errorReply("unsupported_protocol_scope", "only xray_outbound@1 is switched");
    const std::string scope = request["scope_id"];
    const std::string operation = request["operation_id"];
    const std::string fingerprint = request["config_fingerprint"];
    if (scope != configuredScope_)
        return errorReply("scope_mismatch", "arm scope differs from the configured scope");

    auto reply = [&](const char* status, int64_t generation) {
        Json result = Json::object();
        result["status"] = status;
        result["operation_id"] = operation;
        result["generation_id"] = generation;
        result["config_fingerprint"] = fingerprint;
        return okReply(result);
    };
    // Only one switch can be open at a time. Another operation or scope must wait for an ack, and
    // the same operation with a different fingerprint is refused instead of being re-armed.
    if (state_.phase != Phase::clean) {
        if (state_.operationId != operation || state_.scopeId != scope)
            return errorReply("recovery_required", "another egress switch is unresolved");
        if (state_.fingerprint != fingerprint)
            return errorReply("fingerprint_mismatch", "operation was armed for another outbound");
        return reply(state_.phase == Phase::prepared ? "already_armed" : "already_committed", state_.generationId);
    }
    if (state_.generationCounter >= kMaxSafeInteger)
        return errorReply("internal_error", "generation counter exhausted");
    State next = state_;
    next.phase = Phase::prepared;
    next.scopeId = scope;
    next.operationId = operation;
    next.fingerprint = fingerprint;
    // Raises the counter and takes the new value, so a counter of 4 makes both fields 5.
    next.generationId = ++next.generationCounter;
    // Stored before it is adopted: when the write fails, state_ is still clean with its old
    // counter and the client can arm again.
    try {
        persist(next);
    } catch (const std::exception& e) {
        return errorReply("persistence_failed", e.what());
    }
    state_ = next;
    return reply("armed", state_.generationId);
}

// Swaps the outbound of an armed operation. Each refusal before the swap leaves the switch
// prepared, so the client may retry it or discard it through ack.
Json EgressSwitchCore::switchEgress(std::string_view text, const std::optional<std::string>& forcedOutcome)
{
    std::lock_guard lock(mutex_);
    if (auto error = ensureLoaded())
        return *error;
    Json request = parseJsonText(text);
    // The keys are checked by hand because connection_session_id is optional; when present it must
    // be a non-empty string, and any further key is refused.
    bool shaped
        = request.is_object() && isOperationId(request.value("operation_id", Json())) && request.value("outbound", Json()).is_object();
    if (shaped) {
        for (auto& [key, value] : request.items()) {
            if (key == "connection_session_id")
                shaped = shaped && value.is_string() && !value.get_ref<const std::string&>().empty();
            else if (key != "operation_id" && key != "outbound")
                shaped = false;
        }
    }
    if (!shaped)
        return errorReply("invalid_request", "switch request does not match its schema");
    const std::string operation = request["operation_id"];
    if (state_.phase == Phase::clean || state_.operationId != operation)
        return errorReply("not_armed", "operation is not armed");

    // ok is false only for "failed" and "data_plane_unavailable". "committed_but_not_persisted"
    // therefore arrives with ok true and an error text together, because the swap did take place.
    auto reply = [&](std::string_view status, const std::string& error) {
        Json doc = Json::object();
        bool failure = status == "failed" || status == "data_plane_unavailable";
        doc["ok"] = !failure;
        if (!error.empty())
            doc["error"] = error;
        Json result = Json::object();
        result["status"] = std::string(status);
        result["operation_id"] = operation;
        result["generation_id"] = state_.generationId;
        doc["result"] = result;
        return doc;
    };
    // A repeated request for a committed operation is answered before the outbound, the engine or
    // a forced outcome is considered, so it never swaps a second time.
    if (state_.phase == Phase::committed)
        return reply("committed", "");
    if (forcedOutcome == "failed" || forcedOutcome == "data_plane_unavailable")
        return reply(*forcedOutcome, *forcedOutcome + ": scripted by the control file");
    if (forcedOutcome == "superseded")
        return reply("superseded", "");
    // Compares the outbound as sent, before the session id is added below; only an outbound with
    // the armed fingerprint goes on to the engine.
    if (fingerprintOf(request["outbound"]) != state_.fingerprint)
        return reply("failed", "fingerprint_mismatch: outbound differs from the armed one");
    EngineHost* host = host_ ? host_() : nullptr;
    if (!host || !host->running())
        return reply("data_plane_unavailable", "data_plane_unavailable: no engine is running");
    Json outbound = request["outbound"];
    if (request.contains("connection_session_id"))
        outbound["connection_session_id"] = request["connection_session_id"];
    std::string code;
    // The swap replaces an existing "proxy" outbound and does not install the first one.
    if (!host->hasOutbound("proxy"))
        return reply("failed", "no proxy outbound is installed");
    if (host->replaceOutbounds({ { "proxy", outbound } }, false, code) < 0)
        return reply("failed", "swap refused: " + code);
    // The engine already uses the new outbound from here on, so each path below ends with state_
    // committed, whether or not the file could be written.
    State next = state_;
    next.phase = Phase::committed;
    if (forcedOutcome == "committed_but_not_persisted") {
        state_ = next;
        return reply("committed_but_not_persisted", "persistence_failed: scripted by the control file");
    }
    try {
        persist(next);
    } catch (const std::exception& e) {
        // The file still says prepared, so a restart would load that phase, while in this process
        // the switch counts as committed and can be acknowledged as applied.
        state_ = next;
        return reply("committed_but_not_persisted", e.what());
    }
    state_ = next;
    return reply("committed", "");
}

// Closes the open switch once the request names the same operation, scope, generation and
// fingerprint. Each mismatch has its own error code and changes nothing.
Json EgressSwitchCore::ack(std::string_view text)
{
    std::lock_guard lock(mutex_);
    if (auto error = ensureLoaded())
        return *error;
    Json request = parseJsonText(text);
    if (!hasExactKeys(request,
            { "schema_version", "scope_id", "operation_id", "generation_id", "config_fingerprint", "protocol_scope", "disposition" })
        || !isSchemaOne(request["schema_version"]) || !isScopeId(request["scope_id"]) || !isOperationId(request["operation_id"])
        || !isSafePositiveInteger(request["generation_id"]) || !isConfigFingerprint(request["config_fingerprint"])
        || !(isText(request, "disposition", "applied") || isText(request, "disposition", "discarded")))
        return errorReply("invalid_request", "ack request does not match its schema");
    if (!isText(request, "protocol_scope", kProtocolScope))
        return errorReply("unsupported_protocol_scope", "only xray_outbound@1 is switched");
    const std::string operation = request["operation_id"];
    if (state_.phase == Phase::clean || state_.operationId != operation)
        return errorReply("not_armed", "operation is not armed");
    if (request["scope_id"].get<std::string>() != state_.scopeId)
        return errorReply("scope_mismatch", "ack scope differs from the switch's scope");
    if (request["generation_id"].get<int64_t>() != state_.generationId)
        return errorReply("generation_mismatch", "ack names another generation");
    if (request["config_fingerprint"].get<std::string>() != state_.fingerprint)
        return errorReply("fingerprint_mismatch", "ack names another outbound");
    bool applied = request["disposition"] == "applied";
    // The disposition must agree with the phase: "applied" needs committed and "discarded" needs
    // prepared. The two crossed pairs are refused.
    if (applied != (state_.phase == Phase::committed))
        return errorReply("invalid_lifecycle",
            applied ? "only a committed switch can be acknowledged as applied" : "a committed switch must be replayed, not discarded");
    // Clears the switch but keeps generationCounter: after generation 5 is acknowledged, the next
    // arm gets 6.
    State next = state_;
    next.phase = Phase::clean;
    next.scopeId.clear();
    next.operationId.clear();
    next.fingerprint.clear();
    int64_t generation = state_.generationId;
    next.generationId = 0;
    // When the write fails the switch stays open in memory, so the same ack can be sent again.
    try {
        persist(next);
    } catch (const std::exception& e) {
        return errorReply("persistence_failed", e.what());
    }
    state_ = next;
    Json result = Json::object();
    result["status"] = "acknowledged";
    result["operation_id"] = operation;
    result["generation_id"] = generation;
    return okReply(result);
}

// Reports the open switch without changing it, and works before configure. The fields returned are
// those ack asks for, so a client that lost its own record can still close the switch.
Json EgressSwitchCore::recovery()
{
    std::lock_guard lock(mutex_);
    if (auto error = ensureLoaded())
        return *error;
    Json result = Json::object();
    if (state_.phase == Phase::clean) {
        result["status"] = "clean";
        result["switch_ready"] = switchReady();
        return okReply(result);
    }
    bool prepared = state_.phase == Phase::prepared;
    result["status"] = prepared ? "prepared" : "committed";
    result["scope_id"] = state_.scopeId;
    result["operation_id"] = state_.operationId;
    result["generation_id"] = state_.generationId;
    result["config_fingerprint"] = state_.fingerprint;
    result["protocol_scope"] = kProtocolScope;
    // Matches what ack accepts: a prepared switch is discarded, while a committed one is replayed
    // through switchEgress, which answers "committed", and then acknowledged as applied.
    result["required_action"] = prepared ? "discard" : "replay";
    return okReply(result);
}

} // namespace devcore
