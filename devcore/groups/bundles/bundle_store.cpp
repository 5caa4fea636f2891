/*
 * Stages envelopes by bundle id, activates them one per payload kind, and keeps an encrypted copy
 * of the active set so that it outlives a restart. loadMany only checks and stages; activate moves
 * one staged envelope into the active set, updates the kill switch policy and saves. The Locked
 * methods, scopeMatches and rowFor expect the caller to hold mutex_. The session key has to come
 * before the first activation if the saved set is to be restored, because restoring needs an empty
 * store. The identity has to come before a scoped kill switch, whose scope is compared once, on
 * activation.
 */
#include "devcore/groups/bundles/bundle_store.h"

#include <algorithm>

#include "devcore/groups/crypto/aes_gcm_box.h"
#include "devcore/groups/crypto/digests.h"
#include "devcore/groups/files/durable_file.h"

#include <filesystem>

namespace devcore {

namespace {

// Serves both as the list loadMany accepts and as the one capability announces. A kind added here
// also needs an entry in status, and a branch in rowFor for its own fields, before it is reported.
const char* const kKinds[] = { "kill_switch", "protocol_template", "packet_template", "flow_persona", "scenario_policy" };

bool knownKind(const std::string& kind)
{
    return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return kind == k; });
}

// Keeps the strings and drops the rest: ["a", 3, "b"] gives ["a", "b"]. Anything that is not a
// list gives an empty one.
Json textList(const Json& value)
{
    Json out = Json::array();
    if (value.is_array()) {
        for (const auto& item : value) {
            if (item.is_string())
                out.push_back(item);
        }
    }
    return out;
}

std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    // Without this return, blank text would reach substr with npos as its start, which throws. For
    // " ab " first is 1 and the last non-blank is 2, so the length is 2 - 1 + 1 = 2.
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string textOr(const Json& object, const char* key, const std::string& fallback)
{
    // find returns end() for a value that is not an object, so a null object also leads to the
    // fallback.
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

int64_t integerOr(const Json& object, const char* key, int64_t fallback)
{
    // A real number such as 5.0 does not count as an integer and gives the fallback.
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

bool isEngagedKillSwitch(const Json& envelope)
{
    // The null defaults make a missing key compare unequal instead of throwing. Only the boolean
    // true engages a switch; 1 or "true" does not. The envelope itself must be an object.
    return envelope.value("payload_kind", Json()) == "kill_switch" && envelope.value("payload", Json()).is_object()
        && envelope["payload"].value("engaged", Json()) == true;
}

} // namespace

// The clock has to return Unix seconds, since status reports its values as such. Without a
// directory function, saving and restoring are off.
BundleStore::BundleStore(ClockFn now, DirectoryFn dataDirectory)
    : now_(std::move(now))
    , dataDirectory_(std::move(dataDirectory))
{
}

std::string BundleStore::lastKnownGoodFileIn(const std::string& dataDirectory)
{
    return (std::filesystem::path(dataDirectory) / "bundles" / "last-known-good-v1.bin").string();
}

// Derives the file key from the session key with a fixed label, so the session key itself never
// encrypts the file. An empty result means there is no usable key, and callers then leave the disk
// alone.
std::vector<unsigned char> BundleStore::lastKnownGoodKeyLocked() const
{
    std::vector<unsigned char> sessionKey;
    if (sessionKeyHex_.empty() || !fromHex(sessionKeyHex_, sessionKey))
        return {};
    return hmacSha256(sessionKey, "zyncore-bundle-last-known-good-v1");
}

// Writes the whole active set and the kill switch policy as one sealed document. Without a
// directory or key it quietly does nothing, so activations made before the key is set stay in
// memory until a later save.
void BundleStore::saveLastKnownGoodLocked()
{
    std::string dir = dataDirectory_ ? dataDirectory_() : std::string();
    auto key = lastKnownGoodKeyLocked();
    if (dir.empty() || key.empty())
        return;
    Json doc = Json::object();
    doc["schema_version"] = 1;
    doc["saved_at"] = now_();
    doc["active_bundle_id"] = activeBundleId_;
    Json active = Json::array();
    // Rows are written in activation order, from which loading rebuilds activeOrder_.
    for (const auto& kind : activeOrder_) {
        const Row& row = active_.at(kind);
        active.push_back(Json { { "envelope", row.envelope }, { "active_since", row.activeSince } });
    }
    doc["active"] = active;
    doc["kill_switch_policy"] = killPolicy_ ? *killPolicy_ : Json();
    std::string box = sealAesGcm(key, compactText(doc));
    try {
        // An empty box counts as a failed seal and leaves the previous file in place.
        if (!box.empty())
            replaceFileDurably(lastKnownGoodFileIn(dir), box);
    } catch (const std::exception&) {
        // Without the file the next start begins empty; the running state is unaffected.
    }
}

void BundleStore::loadLastKnownGoodLocked()
{
    std::string dir = dataDirectory_ ? dataDirectory_() : std::string();
    auto key = lastKnownGoodKeyLocked();
    // Restores only into an empty store: once a bundle is active or a policy is set, memory wins
    // over the file, so setting the key again cannot roll the state back.
    if (dir.empty() || key.empty() || !active_.empty() || killPolicy_)
        return;
    std::optional<std::string> box;
    try {
        // Reads with a limit of 8 x 1,048,576 = 8,388,608 bytes.
        box = readSmallFile(lastKnownGoodFileIn(dir), 8u << 20);
    } catch (const std::exception&) {
        return;
    }
    std::string text;
    if (!box || !openAesGcm(key, *box, text))
        return; // another device key: the file is not ours to read
    Json doc = parseJsonText(text);
    if (!doc.is_object() || doc.value("schema_version", Json()) != 1 || !doc.value("active", Json()).is_array())
        return;
    for (const auto& item : doc["active"]) {
        const Json& env = item.value("envelope", Json());
        // An entry without a text kind and id is skipped, and the remaining ones are still
        // restored.
        if (!env.is_object() || !env.value("payload_kind", Json()).is_string() || !env.value("bundle_id", Json()).is_string())
            continue;
        std::string kind = env["payload_kind"];
        active_[kind] = Row { env["bundle_id"], env, item.value("active_since", int64_t(0)) };
        activeOrder_.push_back(kind);
    }
    // The policy returns as it was saved, with no new scope check, so a kill switch is engaged
    // after a restart even before the identity is set.
    if (doc.value("kill_switch_policy", Json()).is_object())
        killPolicy_ = doc["kill_switch_policy"];
    activeBundleId_ = doc.value("active_bundle_id", std::string());
    // The age in status counts from this time. Saves made during the run do not move it.
    lkgSavedAt_ = doc.value("saved_at", int64_t(0));
    lkgLoaded_ = true;
    running_ = true;
}

// All or nothing: a bad third item ends the call with index 2 in the error and stages none of the
// batch. The result counts the accepted items; if two share an id, both count and the later one is
// kept.
int32_t BundleStore::loadMany(std::string_view text, std::string& error)
{
    Json list = parseJsonText(text);
    if (!list.is_array()) {
        error = "bundle_load_many:not_a_list";
        return -1;
    }
    std::vector<std::pair<std::string, Json>> accepted;
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& envelope = list[i];
        // value() throws on anything but an object, so other items are turned into nulls here and
        // refused below.
        const Json id = envelope.is_object() ? envelope.value("bundle_id", Json()) : Json();
        const Json kind = envelope.is_object() ? envelope.value("payload_kind", Json()) : Json();
        const Json sequence = envelope.is_object() ? envelope.value("sequence", Json()) : Json();
        // The client reads a real sequence as its whole part, so the core takes it the same way.
        bool sequenceOk = false;
        if (sequence.is_number_integer())
            sequenceOk = sequence.get<int64_t>() >= 0;
        else if (sequence.is_number_float())
            sequenceOk = sequence.get<double>() >= 0 && sequence.get<double>() < double(kMaxSafeInteger);
        // The type check must precede get_ref, which throws on anything but text. sequenceOk is
        // true only for an object, so the last value() call is reached only for one.
        if (!id.is_string() || id.get_ref<const std::string&>().empty() || !kind.is_string() || !sequenceOk
            || !envelope.value("payload", Json()).is_object()) {
            error = "bundle_load_many:invalid_envelope:" + std::to_string(i);
            return -1;
        }
        if (!knownKind(kind.get<std::string>())) {
            error = "bundle_load_many:unsupported_payload_kind:" + kind.get<std::string>();
            return -1;
        }
        if (envelope.value("journal_only", Json()) == true) {
            error = "bundle_load_many:journal_only_envelope:" + std::to_string(i);
            return -1;
        }
        Json staged = envelope;
        // Stored as an integer, so activate can compare sequences without checking the type again.
        staged["sequence"] = sequence.get<int64_t>();
        accepted.emplace_back(id.get<std::string>(), std::move(staged));
    }
    // Parsing and checking used only local data, so the lock is held just for the staging.
    std::lock_guard lock(mutex_);
    for (auto& [id, envelope] : accepted)
        staged_[id] = envelope;
    running_ = true;
    return int32_t(accepted.size());
}

// Tells whether a kill switch is meant for this client. A missing scope counts as global; an
// unknown scope, an empty value or an identity field not yet set means no match. Scope "node" with
// value "n1" matches only a node_id of "n1".
bool BundleStore::scopeMatches(const Json& payload) const
{
    std::string scope = textOr(payload, "scope", "global");
    std::string value = textOr(payload, "scope_value", "");
    if (scope == "global")
        return true;
    const char* key = scope == "airport" ? "airport_id" : scope == "user" ? "auth_account_hash" : scope == "node" ? "node_id" : nullptr;
    if (!key || value.empty())
        return false;
    const std::string bound = textOr(identity_, key, "");
    if (bound.empty())
        return false;
    // The fallback below hashes a 24-character label, a zero byte and the trimmed value, so an
    // account id with blanks around it still matches. Airport and node values must be equal as
    // they stand.
    if (bound == value)
        return true;
    // A user switch may name the account id instead of its hash.
    return scope == "user" && sha256Hex(std::string("tarnwell-auth-account-v1", 24) + '\0' + trimmed(value)) == bound;
}

int32_t BundleStore::activate(std::string_view bundleId, std::string& error)
{
    std::lock_guard lock(mutex_);
    auto it = staged_.find(std::string(bundleId));
    // Set before the lookup, so a rejected attempt also moves last_activation_timestamp.
    lastActivation_ = now_();
    if (it == staged_.end()) {
        error = "bundle_activate:unknown_bundle";
        lastActivationResult_ = "Rejected";
        return -1;
    }
    // payload below refers into this local copy. The staged entry stays where it is, so the same
    // id can be activated again.
    const Json envelope = it->second;
    const std::string kind = envelope["payload_kind"];
    const Json& payload = envelope["payload"];
    int64_t sequence = envelope["sequence"];
    auto current = active_.find(kind);
    // Compared within one kind, and only a lower sequence is stale: with 7 active, 6 is refused
    // while 7 and 8 go through.
    if (current != active_.end() && current->second.envelope["sequence"].get<int64_t>() > sequence) {
        error = "bundle_activate:stale_sequence";
        lastActivationResult_ = "Rejected";
        return -1;
    }
    if (kind == "kill_switch") {
        if (isEngagedKillSwitch(envelope)) {
            // Out of scope, an engaged switch leaves the policy as it was, yet its envelope still
            // becomes the active row below, and its sequence counts for later stale checks.
            if (scopeMatches(payload)) {
                Json policy = Json::object();
                policy["switch_id"] = textOr(payload, "switch_id", envelope["bundle_id"].get<std::string>());
                policy["reason_code"] = textOr(payload, "reason_code", "");
                policy["reason_message"] = textOr(payload, "reason_message", "");
                // Optional fields are copied only when present with the right type, so readers
                // must test for them.
                if (payload.contains("user_message") && payload["user_message"].is_string())
                    policy["user_message"] = payload["user_message"];
                policy["engaged_at"] = integerOr(payload, "engaged_at", now_());
                if (payload.contains("auto_clear_at") && payload["auto_clear_at"].is_number_integer())
                    policy["auto_clear_at"] = payload["auto_clear_at"];
                policy["sequence"] = sequence;
                policy["scope"] = textOr(payload, "scope", "global");
                if (payload.contains("scope_value") && payload["scope_value"].is_string())
                    policy["scope_value"] = payload["scope_value"];
                // Replaces an earlier policy as a whole, even one from a different switch.
                killPolicy_ = policy;
            }
        } else if (killPolicy_ && (*killPolicy_)["switch_id"] == textOr(payload, "switch_id", "")) {
            killPolicy_.reset(); // the same switch, released by the service
        }
    }
    active_[kind] = Row { envelope["bundle_id"], envelope, now_() };
    // The old position is removed first, so a kind appears once, at the end. Otherwise saving
    // would write its row twice.
    activeOrder_.erase(std::remove(activeOrder_.begin(), activeOrder_.end(), kind), activeOrder_.end());
    activeOrder_.push_back(kind);
    activeBundleId_ = envelope["bundle_id"];
    lastActivationResult_ = "Activated";
    running_ = true;
    // Has to come last, because it writes the state built above. A failed write does not undo the
    // activation, and the call still returns 0.
    saveLastKnownGoodLocked();
    return 0;
}

Json BundleStore::rowFor(const Row& row) const
{
    const Json& env = row.envelope;
    const Json& p = env["payload"];
    const std::string kind = env["payload_kind"];
    Json out = Json::object();
    // Both template kinds share template_id. When the payload has no such text, the bundle id
    // takes its place.
    const char* idKey = kind == "flow_persona" ? "persona_id" : kind == "scenario_policy" ? "policy_id" : "template_id";
    out[idKey] = textOr(p, idKey, row.bundleId);
    out["schema_version"] = integerOr(p, "schema_version", 1);
    out["sequence"] = env["sequence"];
    out["active_since_unix"] = row.activeSince;
    if (kind == "protocol_template") {
        out["required_capabilities"] = textList(p.value("required_capabilities", Json()));
    } else if (kind == "packet_template") {
        out["applies_to"] = textList(p.value("applies_to", Json()));
        out["record_size_mode"] = textOr(p, "record_size_mode", "");
        out["padding_mode"] = textOr(p, "padding_mode", "");
    } else if (kind == "flow_persona") {
        out["persona_kind"] = textOr(p, "persona_kind", "");
        out["applies_to_outbound_tags"] = textList(p.value("applies_to_outbound_tags", Json()));
        if (p.contains("priority") && p["priority"].is_number_integer())
            out["priority"] = p["priority"];
    } else if (kind == "scenario_policy") {
        out["scheduler_kind"] = textOr(p, "scheduler_kind", "");
        out["candidate_count"] = integerOr(p, "candidate_count", 0);
        if (p.contains("fallback_kind") && p["fallback_kind"].is_string())
            out["fallback_kind"] = p["fallback_kind"];
    }
    return out;
}

Json BundleStore::status() const
{
    std::lock_guard lock(mutex_);
    Json doc = Json::object();
    doc["running"] = running_;
    doc["active_bundle_id"] = activeBundleId_;
    doc["lkg_loaded"] = lkgLoaded_;
    // A set saved at 1000 and read at 1060 gives 60; a clock set back to 990 gives 0 instead of
    // -10.
    doc["lkg_age_seconds"] = lkgLoaded_ ? std::max<int64_t>(0, now_() - lkgSavedAt_) : 0;
    doc["legacy_fallback"] = false;
    doc["kill_switch_engaged"] = killPolicy_.has_value() || localKill_;
    doc["last_activation_timestamp"] = lastActivation_;
    doc["last_activation_result"] = lastActivationResult_;
    // Either switch makes kill_switch_engaged true, but when both are on, only the remote policy
    // is shown.
    if (killPolicy_) {
        doc["kill_switch_policy"] = *killPolicy_;
    } else if (localKill_) {
        doc["kill_switch_policy"] = Json { { "switch_id", "local" }, { "reason_code", "local_kill_switch" },
            { "reason_message", "engaged by the host" }, { "engaged_at", lastActivation_ }, { "sequence", 0 }, { "scope", "global" } };
    }
    const std::pair<const char*, const char*> lists[] = { { "protocol_template", "protocol_templates" },
        { "packet_template", "packet_templates" }, { "flow_persona", "flow_personas" }, { "scenario_policy", "scenario_policies" } };
    for (auto [kind, key] : lists) {
        Json rows = Json::array();
        // active_ holds one row per kind, so each list has at most one entry, and its key is there
        // even when it is empty.
        auto it = active_.find(kind);
        if (it != active_.end())
            rows.push_back(rowFor(it->second));
        doc[key] = rows;
    }
    return doc;
}

int32_t BundleStore::setLocalKillSwitch()
{
    std::lock_guard lock(mutex_);
    // A flag apart from the remote policy: it is not saved to disk, and clearing it leaves a
    // remote switch engaged.
    localKill_ = true;
    return 0;
}

int32_t BundleStore::clearLocalKillSwitch()
{
    std::lock_guard lock(mutex_);
    localKill_ = false;
    return 0;
}

// Builds a fixed description and reads no member state, so it needs no lock.
Json BundleStore::capability()
{
    Json kinds = Json::object();
    for (const char* kind : kKinds)
        kinds[kind] = Json { { "min_version", 1 }, { "max_version", 1 } };
    Json doc = Json::object();
    doc["payload_kinds"] = kinds;
    doc["ir_runtime"] = Json { { "schema_version", 1 } };
    doc["outbound_chain"] = Json { { "schema_version", 1 }, { "max_hops", 2 } };
    doc["build_channel"] = "internal";
    doc["offline_remote_clear"] = true;
    return doc;
}

int32_t BundleStore::setClientIdentity(std::string_view text, std::string& error)
{
    Json doc = parseJsonText(text);
    if (!doc.is_object()) {
        error = "bundle_client_identity:not_an_object";
        return -1;
    }
    // All fields are checked before anything is stored, so a bad one leaves the old identity in
    // place.
    for (auto& [key, value] : doc.items()) {
        bool known = key == "auth_account_hash" || key == "user_email" || key == "airport_id" || key == "node_id";
        if (!known || !value.is_string()) {
            error = "bundle_client_identity:invalid_field:" + key;
            return -1;
        }
    }
    std::lock_guard lock(mutex_);
    // Replaces rather than merges: sending only node_id drops an earlier airport_id. A policy
    // already set is not compared with the new identity.
    identity_ = doc;
    return 0;
}

// Takes 64 hex digits for 32 bytes. Empty text is accepted and removes the key, which stops saving
// and restoring until a new one is set. Each accepted key is followed at once by an attempt to
// restore.
int32_t BundleStore::setSessionKey(std::string_view hex, std::string& error)
{
    std::vector<unsigned char> bytes;
    if (!hex.empty() && (!fromHex(hex, bytes) || bytes.size() != 32)) {
        error = "device_key_unavailable: session key must be 32 bytes of hex";
        return -1;
    }
    std::lock_guard lock(mutex_);
    sessionKeyHex_ = std::string(hex);
    loadLastKnownGoodLocked();
    return 0;
}

// Returns 0 when the switch was cleared, 2 when no remote policy is set, 1 when the policy has
// another id or sequence, with its owner in error, and -1 for an empty id or a zero sequence. The
// local switch is not affected.
int32_t BundleStore::clearRemoteKillSwitch(std::string_view switchId, uint64_t sequence, std::string& error)
{
    if (switchId.empty() || sequence < 1) {
        error = "remote_kill_switch:invalid_target";
        return -1;
    }
    std::lock_guard lock(mutex_);
    if (!killPolicy_)
        return 2;
    const Json& policy = *killPolicy_;
    // Both parts must match, so a request for sequence 3 does not release the same switch once it
    // has been engaged again with 4.
    if (policy["switch_id"] == std::string(switchId) && policy["sequence"].get<int64_t>() == int64_t(sequence)) {
        killPolicy_.reset();
        // The row goes together with the policy, and with it the sequence that activate compares
        // against. Saving afterwards keeps a restart from bringing the switch back.
        auto it = active_.find("kill_switch");
        if (it != active_.end())
            active_.erase(it);
        activeOrder_.erase(std::remove(activeOrder_.begin(), activeOrder_.end(), "kill_switch"), activeOrder_.end());
        saveLastKnownGoodLocked();
        return 0;
    }
    Json owner = Json::object();
    owner["switch_id"] = policy["switch_id"];
    owner["sequence"] = policy["sequence"];
    owner["scope"] = policy["scope"];
    // Not every policy has a scope_value, and operator[] on a const object requires the key to
    // exist.
    if (policy.contains("scope_value"))
        owner["scope_value"] = policy["scope_value"];
    error = "remote_kill_switch_owner:" + compactText(owner);
    return 1;
}

bool BundleStore::killSwitchEngaged() const
{
    std::lock_guard lock(mutex_);
    return killPolicy_.has_value() || localKill_;
}

} // namespace devcore
