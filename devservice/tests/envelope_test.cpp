// The encrypted routes: sealing, freshness, replay, key state and idempotency.

#include <ctime>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "service_client.h"

namespace devservice::testing {
namespace {

// Each test starts with a freshly registered key. query() seals a body and sends it, while
// sendSealed() takes a finished envelope, so a test can alter or repeat one. Results come at two
// levels: the outer code says whether the envelope was accepted, and the inner "c" is the
// operation's own result.
class EnvelopeTest : public DevServiceTest {
protected:
    void SetUp() override
    {
        DevServiceTest::SetUp();
        key_ = client_->registerKey();
        // A fatal failure in SetUp keeps the test body from running with an unusable key.
        ASSERT_EQ(key_.aesKey.size(), 32u);
    }
    // Gives -1 when the reply object has no code, so a missing code cannot pass for success.
    int outerCode(const SealedReply& r) { return r.http.json.value("code", -1); }
    IssuedKey key_;
};

TEST_F(EnvelopeTest, HealthRoundTripOnBothQueryRoutes)
{
    for (const char* route : { "/api/v3/client/query", "/api/v3/client/pre-auth/query" }) {
        SCOPED_TRACE(route);
        Json body = client_->queryBody("service.health");
        SealedReply r = client_->query(route, key_, body);
        ASSERT_EQ(r.http.status, 200);
        ASSERT_EQ(outerCode(r), 0) << r.http.body;
        // The reply must have opened without fault before its inner members mean anything.
        ASSERT_EQ(r.replyFault, TestOpenFault::none);
        EXPECT_EQ(r.inner["c"], 0);
        EXPECT_EQ(r.inner["d"]["status"], "ok");
        EXPECT_EQ(r.inner["trace_id"], body["trace_id"]);
        // The envelope's members come in the client's order.
        std::vector<std::string> keys;
        // The check depends on Json keeping members in the order received; with sorted keys,
        // "signature" would come before "tag".
        for (auto it = r.http.json.begin(); it != r.http.json.end(); ++it)
            keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string> { "code", "encrypted_data", "iv", "tag", "timestamp", "signature" }));
    }
}

TEST_F(EnvelopeTest, UnknownOperationAnswersUnknownAction)
{
    for (const char* route : { "/api/v3/client/query", "/api/v3/client/telemetry", "/api/v3/client/crash-report" }) {
        SealedReply r = client_->query(route, key_, client_->queryBody("user.not_an_operation"));
        // The outer code is 0 because the envelope itself was good. The 1004 below is an inner
        // code and differs in meaning from the outer 1004 for a bad signature.
        ASSERT_EQ(outerCode(r), 0) << route;
        EXPECT_EQ(r.inner["c"], 1004);
        EXPECT_NE(r.inner["m"].get<std::string>().find("未知的 Action"), std::string::npos);
    }
}

TEST_F(EnvelopeTest, OuterCodesForBadRequests)
{
    Json body = client_->queryBody("service.health");
    int64_t now = client_->now();
    Json badSig = client_->seal(key_, body, now);
    badSig["signature"] = std::string(64, '0');
    Json badTag = client_->seal(key_, body, now);
    {
        // A valid signature over a tag that no longer authenticates the ciphertext.
        std::string tag = *base64Decode(badTag["tag"].get<std::string>());
        tag[0] ^= 1;
        badTag["tag"] = base64Encode(tag);
        // Signing again gets the envelope past the signature check, so the flipped bit in the tag
        // is what fails. Without it this case would only repeat the wrong signature, as both
        // answer 1004.
        badTag["signature"] = testSignature(key_.aesKey, badTag["encrypted_data"].get<std::string>(), badTag["iv"].get<std::string>(),
            badTag["tag"].get<std::string>(), now);
    }
    // The AES key stays the same, so the envelope is well formed and only the lookup of the key id
    // can fail.
    IssuedKey unknown = key_;
    unknown.keyId = "k_unknown";
    struct Case {
        const char* name;
        IssuedKey key;
        Json env;
        int code;
    } cases[] = {
        { "stale by 400 s", key_, client_->seal(key_, body, now - 400), 1003 },
        { "ahead by 400 s", key_, client_->seal(key_, body, now + 400), 1003 },
        { "wrong signature", key_, badSig, 1004 },
        { "tag does not authenticate", key_, badTag, 1004 },
        { "unknown key", unknown, client_->seal(key_, body, now), 1001 },
        { "not an envelope", key_, Json::array({ 1, 2 }), 4001 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SealedReply r = client_->sendSealed("/api/v3/client/query", c.key, c.env);
        // These refusals travel under HTTP 200; the reason is in the outer code.
        EXPECT_EQ(r.http.status, 200);
        EXPECT_EQ(outerCode(r), c.code) << r.http.body;
        EXPECT_TRUE(r.http.json["message"].is_string());
    }
    // Text that does not parse gets the same code as JSON of the wrong shape.
    EXPECT_EQ(client_->postText("/api/v3/client/query", "{not json", {}).json["code"], 4001);
    // An envelope 250 s old is accepted while 400 s is refused in either direction, so the limit
    // on age lies between the two.
    EXPECT_EQ(client_->sendSealed("/api/v3/client/query", key_, client_->seal(key_, body, now - 250)).http.json["code"], 0);
}

TEST_F(EnvelopeTest, DeeplyNestedJsonIsRefusedAndTheLogStaysReadable)
{
    // The brackets balance, so this is valid JSON and only its 200000 levels of nesting can be the
    // reason for refusal.
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(client_->postText("/api/v3/client/query", deep, {}).json["code"], 4001);
    EXPECT_EQ(client_->postText("/api/v3/client/key/register", deep, {}).json["code"], 4001);
    // Here the deep text is sealed in a valid envelope, so the refusal comes as the inner code.
    Json env = testSeal(key_.aesKey, deep, randomBytes(12), client_->now());
    EXPECT_EQ(client_->sendSealed("/api/v3/client/query", key_, env).inner["c"], 4001);
    // The log must still be produced as an array after it has taken in those requests.
    Reply log = client_->control("GET", "/control/requests");
    EXPECT_EQ(log.status, 200);
    EXPECT_TRUE(log.json.is_array());
}

TEST_F(EnvelopeTest, ReplayedEnvelopeIsRefused)
{
    // Sealed once and sent twice. The second copy is still fresh by its timestamp, so 1003 here
    // means replay and not age.
    Json env = client_->seal(key_, client_->queryBody("service.health"), client_->now());
    EXPECT_EQ(outerCode(client_->sendSealed("/api/v3/client/query", key_, env)), 0);
    EXPECT_EQ(outerCode(client_->sendSealed("/api/v3/client/query", key_, env)), 1003);
}

TEST_F(EnvelopeTest, ExpiredAndRevokedKeys)
{
    Json body = client_->queryBody("service.health");
    // "changed" counts the keys affected; 1 confirms that the id was found.
    ASSERT_EQ(client_->control("POST", "/control/keys/expire", { { "key_id", key_.keyId } }).json["changed"], 1);
    EXPECT_EQ(outerCode(client_->query("/api/v3/client/query", key_, body)), 1005);
    IssuedKey other = client_->registerKey();
    ASSERT_EQ(client_->control("POST", "/control/keys/revoke", { { "key_id", other.keyId } }).json["changed"], 1);
    // A revoked key is answered like an unknown one, 1001, while an expired key has its own code,
    // 1005.
    EXPECT_EQ(outerCode(client_->query("/api/v3/client/query", other, body)), 1001);
    // A key used from another device is not this device's key.
    IssuedKey third = client_->registerKey();
    ServiceClient stranger(*service_, "dev-someone-else");
    EXPECT_EQ(stranger.query("/api/v3/client/query", third, body).http.json["code"], 1001);
}

TEST_F(EnvelopeTest, KeyServesThroughItsExpirySecond)
{
    // Moves the service's clock to `at` and sends one query; retried when a second ticks between.
    auto queryAt = [&](int64_t at) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The offset is measured from real time, so if a second passes before the query is
            // served, the service is already at `at` + 1.
            client_->control("POST", "/control/clock", { { "offset_seconds", at - std::time(nullptr) } });
            Json body = client_->queryBody("service.health");
            body["t"] = at;
            SealedReply r = client_->sendSealed("/api/v3/client/query", key_, client_->seal(key_, body, at));
            // The log gives the second in which the service handled the query. The result counts
            // only if that was `at`; otherwise the loop tries again, up to five times.
            if (client_->control("GET", "/control/requests").json.back()["time"] == at)
                return outerCode(r);
        }
        ADD_FAILURE() << "the clock kept moving";
        // Differs from the codes expected below and from the -1 of outerCode().
        return -2;
    };
    // The expiry second itself is included: at expiresAt the key still works, and one second later
    // it does not.
    EXPECT_EQ(queryAt(key_.expiresAt), 0);
    EXPECT_EQ(queryAt(key_.expiresAt + 1), 1005);
}

TEST_F(EnvelopeTest, DisabledTenantIsServiceDisabled)
{
    client_->control("POST", "/control/tenant", { { "disabled", true } });
    EXPECT_EQ(outerCode(client_->query("/api/v3/client/query", key_, client_->queryBody("service.health"))), 4002);
    client_->control("POST", "/control/tenant", { { "disabled", false } });
    // The same key works again, so disabling the tenant did not invalidate it.
    EXPECT_EQ(outerCode(client_->query("/api/v3/client/query", key_, client_->queryBody("service.health"))), 0);
}

TEST_F(EnvelopeTest, OversizedBodyIsRefusedWithoutProcessing)
{
    // Exactly one byte over the limit. This refusal is an HTTP status, unlike the outer codes sent
    // with 200.
    std::string big(kMaxRequestBody + 1, 'x');
    Reply r = client_->postText("/api/v3/client/query", big, { { "X-Key-ID", key_.keyId } });
    EXPECT_EQ(r.status, 413);
}

TEST_F(EnvelopeTest, IdempotencyKeyReturnsTheFirstAnswer)
{
    std::string op = newUuid();
    int64_t created = client_->now();
    httplib::Headers h = { { "idempotency-key", op }, { "x-client-operation-created-at", std::to_string(created) } };
    Json body = client_->queryBody("service.health");
    body["o"] = { { "id", op }, { "created_at", created } };

    SealedReply first = client_->query("/api/v3/client/query", key_, body, h);
    ASSERT_EQ(first.inner["c"], 0) << first.http.body;
    // The receipt repeats the id and creation time from the request, so the client can match it to
    // its operation.
    EXPECT_EQ(first.inner["operation_receipt"], (Json { { "state", "completed" }, { "id", op }, { "created_at", created } }));
    body["t"] = created + 1; // a retry is sealed anew
    SealedReply again = client_->query("/api/v3/client/query", key_, body, h);
    EXPECT_EQ(again.inner["d"], first.inner["d"]);
    EXPECT_EQ(again.inner["operation_receipt"], first.inner["operation_receipt"]);
    // The stored answer is the same, but the reply is sealed again under a new nonce.
    EXPECT_NE(again.http.json["iv"], first.http.json["iv"]);

    Json log = client_->control("GET", "/control/requests").json;
    // The log marks the request as a replay, which tells a stored answer from a second run with an
    // equal result.
    EXPECT_TRUE(log.back().value("idempotent_replay", false));

    // A repeat made after the session token changed is still the same operation.
    Json newSession = body;
    // The session and the time are left out when a repeat is compared with the first request; the
    // parameters are not, as the 4090 below shows.
    newSession["s"] = "session-token-after-refresh";
    newSession["t"] = created + 2;
    SealedReply afterRefresh = client_->query("/api/v3/client/query", key_, newSession, h);
    EXPECT_EQ(afterRefresh.inner["c"], 0);
    EXPECT_EQ(afterRefresh.inner["operation_receipt"], first.inner["operation_receipt"]);

    Json changed = body;
    changed["p"] = { { "different", true } };
    EXPECT_EQ(client_->query("/api/v3/client/query", key_, changed, h).inner["c"], 4090);

    Json mismatched = client_->queryBody("service.health");
    // The body names a different operation from the headers, which is a malformed request, 4001,
    // and not a conflict.
    mismatched["o"] = { { "id", newUuid() }, { "created_at", created } };
    EXPECT_EQ(client_->query("/api/v3/client/query", key_, mismatched, h).inner["c"], 4001);
}

TEST_F(EnvelopeTest, RepeatWhileTheFirstIsRunningIsInProgress)
{
    // The first request is held in its delay until the test lets it go: no real time passes.
    std::promise<int64_t> held;
    std::promise<void> release;
    // A shared_future can be copied into the hook's capture, which a plain future cannot.
    std::shared_future<void> released = release.get_future().share();
    service_->state().setDelayHook([&held, released](int64_t ms) {
        // A promise accepts a value only once, so the hook must run only once; the fault's count
        // of 1 ensures that.
        held.set_value(ms);
        released.wait();
    });
    ASSERT_EQ(client_
                  ->control("POST", "/control/faults",
                      { { "route", "/api/v3/client/query" }, { "operation", "service.health" }, { "delay_ms", 1500 }, { "count", 1 } })
                  .status,
        200);
    std::string op = newUuid();
    int64_t created = client_->now();
    httplib::Headers h = { { "idempotency-key", op }, { "x-client-operation-created-at", std::to_string(created) } };
    Json body = client_->queryBody("service.health");
    body["o"] = { { "id", op }, { "created_at", created } };
    // It uses the same device id because the key is bound to the device, and is a separate client
    // because client_ is busy on the other thread.
    ServiceClient second(*service_, client_->deviceId());
    auto slow = std::async(std::launch::async, [&] { return client_->query("/api/v3/client/query", key_, body, h); });
    bool releasedOnce = false;
    // Called once in the test and again on exit. The flag skips the second call, since setting the
    // promise twice would throw.
    auto letGo = [&] {
        if (!releasedOnce)
            release.set_value();
        releasedOnce = true;
    };
    // Whatever fails below, the held request goes on before `slow` is waited for.
    struct OnExit {
        std::function<void()> fn;
        // Locals are destroyed in reverse order, so this runs before the destructor of `slow`,
        // which waits for the request to finish. In the other order, an early return from a failed
        // assertion would hang.
        ~OnExit() { fn(); }
    } onExit { letGo };
    auto heldFor = held.get_future();
    // The repeat may be sent only once the first request is known to be held; otherwise it could
    // arrive first. The ten seconds matter only when the test fails.
    ASSERT_EQ(heldFor.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the first request never reached its delay";
    EXPECT_EQ(heldFor.get(), 1500);
    Json repeat = body;
    repeat["t"] = created + 1;
    SealedReply during = second.query("/api/v3/client/query", key_, repeat, h);
    // Has to come before slow.get(), which would otherwise wait for good on a request that is
    // still held.
    letGo();
    EXPECT_EQ(during.inner["c"], 4091);
    EXPECT_EQ(slow.get().inner["c"], 0);
}

// A reused nonce under a fresh timestamp is a new signature over the same key and nonce:
// AES-GCM must never be asked to accept it.
TEST_F(EnvelopeTest, ReusedNonceUnderAFreshTimestampIsRefused)
{
    const std::string nonce = randomBytes(12);
    const int64_t now = client_->now();
    // testSeal() takes the nonce from the caller, which makes it possible to use one twice.
    Json first = testSeal(key_.aesKey, client_->queryBody("service.health").dump(), nonce, now);
    // One second less changes the signature but is still well within the accepted age, so a check
    // on repeated signatures alone would let this envelope through.
    Json again = testSeal(key_.aesKey, client_->queryBody("service.health").dump(), nonce, now - 1);
    ASSERT_NE(first["signature"], again["signature"]);
    EXPECT_EQ(outerCode(client_->sendSealed("/api/v3/client/query", key_, first)), 0);
    EXPECT_EQ(outerCode(client_->sendSealed("/api/v3/client/query", key_, again)), 1003);
    // The same nonce under another key is another key's business.
    IssuedKey other = client_->registerKey();
    // Nonces are remembered per key, so the one already used above is accepted under this key.
    EXPECT_EQ(outerCode(client_->sendSealed(
                  "/api/v3/client/query", other, testSeal(other.aesKey, client_->queryBody("service.health").dump(), nonce, now))),
        0);
}

} // namespace
} // namespace devservice::testing
