/*
 * Answers the client's HTTP calls: plain JSON documents, delivery of AES keys, and queries that
 * arrive and leave encrypted under such a key. keyOperation issues a key and stores it in
 * ServiceState; encrypted later finds it by id, opens the envelope, hands the action to the
 * operation registry and seals the answer with the same key. The maps in ServiceState are touched
 * under its mutex, which is released before a handler or a delay runs. Injected faults act at
 * several points of this path, and their place decides whether an operation counts as done.
 */
#include "devservice/api_routes.h"

#include "devservice/auth_operations.h"

#include <algorithm>

#include "devservice/exchange.h"

namespace devservice {

namespace {

// Replies with a sealed inner object, applying the reply-side faults.
void sendSealed(Exchange& ex, ServiceState& state, const std::string& aesKey, const Json& inner, const std::optional<FaultRule>& fault)
{
    // The offset goes in before sealing, so -600 builds the envelope as if ten minutes earlier
    // instead of altering a finished one.
    int64_t ts = state.now() + (fault ? fault->replyTimestampOffset : 0);
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw. The 12
    // random bytes are drawn anew per reply, because AES-GCM must not see a nonce twice under one
    // key.
    Json env = sealEnvelope(aesKey, inner.dump(-1, ' ', false, Json::error_handler_t::replace), randomBytes(12), ts);
    if (fault && fault->tamperSignature) {
        std::string sig = env["signature"];
        // The new character is sure to differ from the old one and the length stays the same:
        // "0af" becomes "1af", "9af" becomes "0af".
        sig[0] = sig[0] == '0' ? '1' : '0';
        env["signature"] = sig;
    }
    if (fault && fault->signatureForm == "upper") {
        std::string sig = env["signature"];
        std::transform(sig.begin(), sig.end(), sig.begin(), [](unsigned char c) { return std::toupper(c); });
        env["signature"] = sig;
    } else if (fault && fault->signatureForm == "odd") {
        std::string sig = env["signature"];
        sig.pop_back();
        env["signature"] = sig;
    }
    Json body = Json::object();
    body["code"] = 0;
    // The envelope members sit beside "code" at the top level, not in a nested object.
    for (auto it = env.begin(); it != env.end(); ++it)
        body[it.key()] = it.value();
    // Half of a 301-byte text is 150 bytes, sent with status 200, so the failure shows up when the
    // client parses the JSON and not at the HTTP level.
    if (fault && fault->malformed) {
        std::string text = body.dump();
        ex.res.status = 200;
        ex.res.set_content(text.substr(0, text.size() / 2), "application/json");
        return;
    }
    if (const std::string version = state.entryPoolVersion(); !version.empty())
        ex.res.set_header("x-tarn-entry-pool-version", version);
    sendJson(ex.res, body);
}

// Accepts plain digits alone: "0042" gives 42, while "", "0", "-5" and "+5" give nothing. The
// limit of 18 digits keeps stoll from overflowing, as the int64_t maximum has 19.
std::optional<int64_t> parsePositiveInt(const std::string& s)
{
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit))
        return std::nullopt;
    int64_t v = std::stoll(s);
    return v > 0 ? std::optional<int64_t>(v) : std::nullopt;
}

std::string newKeyId()
{
    return "k_" + hexEncode(randomBytes(12));
}

} // namespace

// All three arguments are kept as references and must outlive this object.
ApiRoutes::ApiRoutes(ServiceState& state, PublicDocuments& documents, const OperationRegistry& registry)
    : state_(state)
    , documents_(documents)
    , registry_(registry)
{
}

// The handlers capture this, so the object has to live as long as the server may call them.
void ApiRoutes::install(httplib::Server& server)
{
    // The name given to runExchange is the fixed text from the registration, not the requested
    // path, so transport documents of different tenants share one name.
    auto route = [this](std::string name, std::function<void(Exchange&)> fn) {
        return [this, name, fn](const httplib::Request& req, httplib::Response& res) { runExchange(state_, name, req, res, fn); };
    };
    server.Get("/api/v3/client/bootstrap", route("/api/v3/client/bootstrap", [this](Exchange& ex) { bootstrap(ex); }));
    server.Get(
        "/api/v3/client/contract", route("/api/v3/client/contract", [this](Exchange& ex) { sendJson(ex.res, documents_.contract()); }));
    // The group captures one path segment without its ".json":
    // "/api/v3/client/transport-config/abc.json" gives "abc".
    server.Get(R"(/api/v3/client/transport-config/([^/]+)\.json)",
        route("/api/v3/client/transport-config", [this](Exchange& ex) { transportDocument(ex, ex.req.matches[1]); }));
    for (const char* r : kEncryptedRoutes) {
        // The lambda takes its own copy of the path, since this variable ends with the loop pass.
        std::string path = r;
        server.Post(path, route(path, [this, path](Exchange& ex) { encrypted(ex, path); }));
    }
    server.Post("/api/v3/client/key/register", route("/api/v3/client/key/register", [this](Exchange& ex) { keyOperation(ex, false); }));
    server.Post("/api/v3/client/key/refresh", route("/api/v3/client/key/refresh", [this](Exchange& ex) { keyOperation(ex, true); }));
}

// A request without the airport header is let through. A wrong id gets 404 even while the tenant
// is disabled, because the id is compared first.
void ApiRoutes::bootstrap(Exchange& ex)
{
    std::string tenant = ex.req.get_header_value("X-Airport-ID");
    bool disabled;
    {
        // The flag is copied out so that the document is built without holding the mutex.
        std::lock_guard lock(state_.mutex());
        disabled = state_.tenantDisabled;
    }
    if (!tenant.empty() && tenant != state_.airportId()) {
        sendJson(ex.res, Json { { "code", 404 }, { "message", "airport not found" } }, 404);
    } else if (disabled) {
        sendJson(ex.res, Json { { "code", 403 }, { "message", "airport disabled" } }, 403);
    } else {
        sendJson(ex.res, documents_.bootstrap());
    }
}

void ApiRoutes::transportDocument(Exchange& ex, const std::string& tenant)
{
    if (tenant != state_.airportId()) {
        sendJson(ex.res, Json { { "code", 404 }, { "message", "unknown scope" } }, 404);
        return;
    }
    sendJson(ex.res, documents_.signedTransportDocument());
}

// Refusals up to the replay check go out through sendCode as outer codes. Once the body is open,
// refusals are sealed and carry their code in "c", except for those an injected fault demands.
void ApiRoutes::encrypted(Exchange& ex, const std::string& route)
{
    Json env = parseBoundedJson(ex.req.body);
    if (env.is_discarded() || !env.is_object())
        return sendCode(ex, 4001, "envelope is not a JSON object");
    if (ex.req.get_header_value("X-Airport-ID") != state_.airportId())
        return sendCode(ex, 4001, "unknown airport");
    std::string deviceId = ex.req.get_header_value("X-Device-ID");
    std::string keyId = ex.req.get_header_value("X-Key-ID");
    if (!isTrimmedToken(deviceId, 64))
        return sendCode(ex, 4001, "device id missing");

    // The key bytes are copied out of the map, so decryption and the later sealing need no lock
    // and do not depend on the stored record.
    std::string aesKey;
    {
        std::lock_guard lock(state_.mutex());
        if (state_.tenantDisabled)
            return sendCode(ex, 4002, "airport disabled");
        auto it = state_.keys.find(keyId);
        int64_t now = state_.now();
        if (keyId.empty() || it == state_.keys.end())
            return sendCode(ex, 1001, "unknown key");
        // A supersededAt of 0 means never rotated. With supersededAt 1000 the key works through
        // 1030 and gets 1001 from 1031; with expiresAt 2000 it works through 2000 and gets 1005
        // from 2001. A key that is past both limits answers 1001, since rotation is tested first.
        const SessionKey& k = it->second;
        if (k.revoked || k.deviceId != deviceId || k.airportId != state_.airportId())
            return sendCode(ex, 1001, "key revoked or not issued to this device");
        // A rotated key stays usable briefly for requests that were already on their way.
        if (k.supersededAt != 0 && now - k.supersededAt > 30)
            return sendCode(ex, 1001, "key rotated");
        // Expired once its last second has passed, as the client counts it.
        if (k.expiresAt < now)
            return sendCode(ex, 1005, "key expired");
        aesKey = k.aesKey;
    }

    OpenedEnvelope opened = openEnvelope(aesKey, env, state_.now());
    // A bad signature and a failed decryption share 1004; a stale envelope shares 1003 with the
    // replay check below.
    switch (opened.fault) {
    case EnvelopeFault::none:
        break;
    case EnvelopeFault::malformed:
        return sendCode(ex, 4001, opened.detail);
    case EnvelopeFault::stale:
        return sendCode(ex, 1003, opened.detail);
    case EnvelopeFault::badSignature:
    case EnvelopeFault::undecryptable:
        return sendCode(ex, 1004, opened.detail);
    }
    {
        std::lock_guard lock(state_.mutex());
        // Recorded after the envelope has opened, so a message that fails its signature cannot use
        // up a nonce.
        if (!state_.rememberEnvelope(keyId, opened.signature, opened.nonce))
            return sendCode(ex, 1003, "envelope or nonce already received");
    }

    // A parse failure is not answered yet: the refusal has to be sealed, which needs the reply
    // helper below.
    Json body = parseBoundedJson(opened.plaintext);
    // Passwords and login tokens stay out of the request log that test control hands out.
    ex.log["decrypted"] = AuthOperations::redactedForLog(loggable(body, opened.plaintext));
    // The sealed answers of this method leave through here, so the log shows the code the client
    // gets. It shows -1 when the object has no "c", as a fault's own inner object may.
    auto reply = [&](Json inner, const std::optional<FaultRule>& fault) {
        ex.log["inner_code"] = inner.value("c", -1);
        sendSealed(ex, state_, aesKey, inner, fault);
    };
    Json inner = Json::object();
    if (body.is_discarded() || !body.is_object() || !body.contains("a") || !body["a"].is_string()) {
        inner = { { "c", 4001 }, { "m", "query body must be an object with an action" }, { "d", nullptr } };
        return reply(inner, ex.fault);
    }
    std::string op = body["a"];
    Json traceId = body.value("trace_id", Json());

    // Idempotency: a key names one operation; repeats get the first answer again.
    std::string idemKey = ex.req.get_header_value("idempotency-key");
    std::string createdHeader = ex.req.get_header_value("x-client-operation-created-at");
    Json o = body.value("o", Json());
    // Stays empty when the request uses no idempotency; later steps test it to see whether there
    // is a record to release or complete.
    std::string slot;
    Json receipt;
    // Either the header or an "o" object opts in, and then both must be there and agree.
    if (!idemKey.empty() || o.is_object()) {
        auto created = parsePositiveInt(createdHeader);
        // With the creation header "1700000000", "o" must hold the same id as the key header and
        // the integer 1700000000; the string "1700000000" is refused. The is_object test comes
        // before o.value, which throws on other types.
        if (!isCanonicalUuid(idemKey) || !created || !o.is_object() || o.value("id", "") != idemKey || !o.contains("created_at")
            || !o["created_at"].is_number_integer() || o["created_at"].get<int64_t>() != *created) {
            inner = { { "c", 4001 }, { "m", "idempotency headers and operation do not agree" }, { "d", nullptr } };
            return reply(inner, ex.fault);
        }
        receipt = { { "state", "completed" }, { "id", idemKey }, { "created_at", *created } };
        // The session token stays out: a repeat after a session refresh carries the new token
        // and is still the same operation.
        Json fp = Json { { "a", body["a"] }, { "p", body.value("p", Json::object()) }, { "o", o } };
        // The trace id is not hashed, so a repeat may bring a new one. "o" is, so a repeat with
        // another created_at counts as a different request.
        std::string fingerprint = hexEncode(sha256(canonicalJsonText(fp)));
        // The device prefix keeps equal operation ids from two devices apart.
        slot = deviceId + "/" + idemKey;
        // Held from the lookup to the insertion, so of two simultaneous requests with one key just
        // one takes the slot.
        std::lock_guard lock(state_.mutex());
        // Every poll of one QR login session carries the session's one operation id with its
        // own signed time: each is answered afresh.
        if (op == "qr.status")
            state_.idempotent.erase(slot);
        auto it = state_.idempotent.find(slot);
        if (it != state_.idempotent.end()) {
            // Compared before the progress flag, so a different request under the same key gets
            // 4090 even while the first is running.
            if (it->second.fingerprint != fingerprint) {
                inner = { { "c", 4090 }, { "m", "idempotency key reused for another request" }, { "d", nullptr } };
            } else if (it->second.inProgress) {
                inner = { { "c", 4091 }, { "m", "operation still in progress" }, { "d", nullptr },
                    { "operation_receipt", Json { { "state", "pending" }, { "id", idemKey }, { "created_at", *created } } } };
            } else {
                inner = it->second.inner;
                // The stored answer has no trace id; the repeat gets its own.
                inner["trace_id"] = traceId;
                ex.log["idempotent_replay"] = true;
            }
            // Returning here leaves operation-level faults untaken, so a repeat does not use one
            // up.
            return reply(inner, ex.fault);
        }
        state_.idempotent[slot] = IdempotentReply { fingerprint, true, Json() };
    }

    // Operation-level faults are taken once the slot is held, so that a repeat sent while
    // this one is delayed sees it in progress.
    std::optional<FaultRule> fault = ex.fault;
    // Marks a rule taken here, which replaces ex.fault as a whole. A rule that came in as ex.fault
    // skips the delay and refusal below and affects the result and reply alone.
    bool operationFault = false;
    {
        std::lock_guard lock(state_.mutex());
        if (auto r = state_.takeFault(route, op)) {
            fault = r;
            operationFault = true;
        }
    }
    if (fault)
        ex.log["fault"] = fault->toJson();
    if (operationFault) {
        // No lock is held during the delay, which lets a repeat in to be told 4091.
        if (fault->delayMs > 0)
            state_.interruptibleDelay(fault->delayMs);
        if (fault->status != 0 || fault->body || fault->outerCode != 0) {
            // Refused before the work: the operation was never committed.
            if (!slot.empty()) {
                std::lock_guard lock(state_.mutex());
                state_.idempotent.erase(slot);
            }
            if (fault->status != 0 || fault->body)
                return sendFaultReply(ex.res, *fault);
            return sendCode(ex, fault->outerCode, fault->message);
        }
    }

    // Refusals in this chain are ordinary results: they are stored below, and a repeat under the
    // same key receives them again.
    const Operation* operation = registry_.find(op);
    if (!operation) {
        inner = { { "c", kUnknownActionCode }, { "m", "未知的 Action: " + op }, { "d", nullptr } };
    } else if (!operation->routes.count(route)) {
        inner = { { "c", 4001 }, { "m", "operation not served on this route" }, { "d", nullptr } };
    } else if (operation->requiresSession && (!body.contains("s") || !body["s"].is_string() || body["s"].get<std::string>().empty())) {
        // Presence is all that is tested here; whether the session is live is left to the handler,
        // as logout does with sessions_.find.
        inner = { { "c", 2002 }, { "m", "session required" }, { "d", nullptr } };
    } else {
        // A missing "p" counts as an empty object, but an explicit null is refused.
        Json params = body.value("p", Json::object());
        if (!params.is_object()) {
            inner = { { "c", 4001 }, { "m", "\"p\" must be an object" }, { "d", nullptr } };
        } else {
            OperationContext ctx { route, op, params, body.value("s", Json()), deviceId, keyId, state_ };
            OperationResult r;
            try {
                // Called without the state mutex, which handlers such as AuthOperations::signedIn
                // lock themselves.
                r = operation->handler(ctx);
            } catch (...) {
                // A failed handler committed nothing; let a retry run it again.
                if (!slot.empty()) {
                    std::lock_guard lock(state_.mutex());
                    state_.idempotent.erase(slot);
                }
                throw;
            }
            inner = { { "c", r.code }, { "m", r.message }, { "d", r.data } };
        }
    }
    // The handler has already run, so its effects stay although the client reads a failure. The
    // altered answer is also the one stored for repeats.
    if (fault && fault->innerCode != 0) {
        inner["c"] = fault->innerCode;
        inner["m"] = fault->message;
        inner["d"] = nullptr;
    }
    // A whole replacement object wins over innerCode; the version and receipt are still added to
    // it.
    if (fault && fault->inner.is_object())
        inner = fault->inner;
    // The identity-bound sign-in actions answer in the versioned form the client checks.
    if (op == "auth.login" || op == "auth.register" || op == "auth.token_login" || op == "auth.logout")
        inner["v"] = 2;
    if (!receipt.is_null())
        inner["operation_receipt"] = receipt;
    if (!slot.empty()) {
        std::lock_guard lock(state_.mutex());
        // The answer and the cleared progress flag go in together, before the trace id is added
        // and before anything is sent.
        state_.idempotent[slot] = IdempotentReply { state_.idempotent[slot].fingerprint, false, inner };
    }
    inner["trace_id"] = traceId;
    // The result is stored by now, so a client that gets no reply can repeat the key and receive
    // it.
    if (fault && fault->dropAfterCommit)
        ex.drop = true;
    reply(inner, fault);
}

// Registers a device's first key or rotates its current one. The request is plain JSON, and the
// new key travels encrypted to the RSA key the client sent. The format checks come before the
// locked part that changes state, so a malformed request issues nothing.
void ApiRoutes::keyOperation(Exchange& ex, bool refresh)
{
    Json body = parseBoundedJson(ex.req.body);
    if (body.is_discarded() || !body.is_object())
        return sendCode(ex, 4001, "body is not a JSON object");
    ex.log["decrypted"] = loggable(body, ex.req.body);
    std::string opId = ex.req.get_header_value("idempotency-key");
    auto created = parsePositiveInt(ex.req.get_header_value("x-client-operation-created-at"));
    if (!isCanonicalUuid(opId) || !created)
        return sendCode(ex, 4001, "idempotency headers missing");
    if (ex.req.get_header_value("X-Airport-ID") != state_.airportId())
        return sendCode(ex, 4001, "unknown airport");
    {
        std::lock_guard lock(state_.mutex());
        if (state_.tenantDisabled)
            return sendCode(ex, 4002, "airport disabled");
    }
    std::string deviceId = ex.req.get_header_value("X-Device-ID");
    if (!isTrimmedToken(deviceId, 64) || !body.contains("device_id") || !body["device_id"].is_string() || body["device_id"] != deviceId)
        return sendCode(ex, 4003, "device id does not match");
    if (!body.contains("timestamp") || !body["timestamp"].is_number_integer())
        return sendCode(ex, 4001, "timestamp missing");
    int64_t ts = body["timestamp"];
    // Read once, so the old key's grace period and the new key's lifetime start at the same
    // second.
    int64_t now = state_.now();
    // Both ends are inclusive: a timestamp exactly one window away passes.
    if (ts > now + kFreshnessWindowSeconds || ts < now - kFreshnessWindowSeconds)
        return sendCode(ex, 4002, "timestamp outside the freshness window");
    if (!body.contains("public_key") || !body["public_key"].is_string())
        return sendCode(ex, 4007, "public key missing");
    std::string publicKeyText = body["public_key"];
    auto der = base64Decode(publicKeyText);
    // Text that is not base64 gives a null key and ends in the same 4007 as bad DER or a short
    // key. Keys longer than 2048 bits pass.
    Pkey rsa = der ? parseRsaSpki(*der) : nullptr;
    if (!rsa || rsaBits(rsa.get()) < 2048)
        return sendCode(ex, 4007, "public key is not an RSA-2048 SPKI");

    // A retry is stamped and signed anew, so these two members must not make it look like another
    // request. The rest counts, including the public key.
    Json stable = body;
    stable.erase("timestamp");
    stable.erase("signature");
    std::string fingerprint = hexEncode(sha256(canonicalJsonText(stable)));

    std::string currentKeyId;
    std::string signature;
    if (refresh) {
        if (!body.contains("current_key_id") || !body["current_key_id"].is_string() || !body.contains("signature")
            || !body["signature"].is_string())
            return sendCode(ex, 4001, "current_key_id and signature required");
        currentKeyId = body["current_key_id"];
        signature = body["signature"];
        std::transform(signature.begin(), signature.end(), signature.begin(), [](unsigned char c) { return std::tolower(c); });
    } else {
        if (!body.contains("client_version") || !body["client_version"].is_string() || !body.contains("platform")
            || !body["platform"].is_string())
            return sendCode(ex, 4001, "client_version and platform required");
    }

    // A copy, so that the RSA work below runs after the lock is released.
    SessionKey issued;
    Json dataMembers;
    {
        std::lock_guard lock(state_.mutex());
        dataMembers = state_.keyIssue.dataMembers;
        // Looked up before the current key is checked: the first success marked that key
        // superseded, and a repeat would otherwise be refused with 1001.
        auto done = state_.keyOperations.find(opId);
        if (done != state_.keyOperations.end()) {
            // The same operation again: the same key, sealed to the same public key.
            if (done->second.fingerprint != fingerprint || done->second.createdAt != *created)
                return sendCode(ex, 4090, "operation id reused for another request");
            issued = state_.keys.at(done->second.keyId);
            ex.log["idempotent_replay"] = true;
        } else {
            if (refresh) {
                auto it = state_.keys.find(currentKeyId);
                // A key can be refreshed once; the 30 seconds granted to queries do not apply
                // here. Expiry is not tested, so an expired key can still be exchanged.
                if (it == state_.keys.end() || it->second.deviceId != deviceId || it->second.revoked || it->second.supersededAt != 0)
                    return sendCode(ex, 1001, "current key unknown or no longer current");
                auto transcript = keyRefreshTranscript({ state_.airportId(), deviceId, currentKeyId, publicKeyText, opId, *created, ts });
                if (!transcript)
                    return sendCode(ex, 4001, "refresh transcript fields invalid");
                // Computed from the current AES key, so a match shows that the sender holds it.
                std::string expected = refreshProof(currentKeyId, it->second.aesKey, *transcript);
                if (!constantTimeEquals(signature, expected))
                    return sendCode(ex, 1001, "refresh proof rejected");
                issued.refreshCredential = it->second.refreshCredential;
                // Set after the proof is accepted, so a rejected refresh leaves the current key in
                // use.
                it->second.supersededAt = now;
            } else {
                issued.refreshCredential
                    = state_.keyIssue.refreshCredential.value_or(std::string(kRefreshCredentialPrefix) + hexEncode(randomBytes(20)));
            }
            issued.keyId = newKeyId();
            issued.airportId = state_.airportId();
            issued.deviceId = deviceId;
            issued.aesKey = randomBytes(state_.keyIssue.aesKeyBytes);
            issued.createdAt = now;
            issued.expiresAt = now + state_.keyLifetimeSeconds;
            // Key and operation record are written under one lock, which is what lets a repeat
            // find the key by the recorded id.
            state_.keys[issued.keyId] = issued;
            state_.keyOperations[opId] = KeyOperationRecord { fingerprint, *created, issued.keyId };
        }
    }

    Json data = Json::object();
    data["key_id"] = issued.keyId;
    data["algorithm"] = "AES-256-GCM";
    // OAEP is randomized: a repeat carries the same key in different ciphertext.
    data["encrypted_key"] = base64Encode(rsaOaepEncrypt(rsa.get(), issued.aesKey));
    if (!refresh)
        data["encrypted_refresh_credential"] = base64Encode(rsaOaepEncrypt(rsa.get(), issued.refreshCredential));
    data["expires_at"] = issued.expiresAt;
    // Copied last, so a configured member replaces one of the same name above.
    for (auto it = dataMembers.begin(); it != dataMembers.end(); ++it)
        data[it.key()] = it.value();
    ex.log["outer_code"] = 0;
    sendJson(ex.res, Json { { "code", 0 }, { "message", "ok" }, { "data", data } });
}

} // namespace devservice
