// Each injected fault as the client sees it, and the request log that tests read back.

#include <mutex>

#include <gtest/gtest.h>

#include "service_client.h"

namespace devservice::testing {
namespace {

// Posts fault rules to the service's control port, then sends ordinary client requests and checks
// how each fault arrives. SetUp registers one key, after the base class has set up the client, and
// the health helper signs its queries with that key. Rules meant to be accepted carry a count of
// 1, so one matching request meets the fault and a following one can prove normal service. Where a
// fault hides the outcome from the client, the tests read the request log or the key list to see
// what the service did.
class FaultInjectionTest : public DevServiceTest {
protected:
    void SetUp() override
    {
        DevServiceTest::SetUp();
        key_ = client_->registerKey();
    }
    // ASSERT_EQ returns only from this helper: a refused rule marks the test failed, but the test
    // body carries on.
    void inject(Json rule) { ASSERT_EQ(client_->control("POST", "/control/faults", rule).status, 200); }
    // A null body asks for a fresh service.health query. Tests pass their own when they must send
    // it twice or compare its fields with the log afterwards.
    SealedReply health(const httplib::Headers& h = {}, Json body = nullptr)
    {
        if (body.is_null())
            body = client_->queryBody("service.health");
        return client_->query("/api/v3/client/query", key_, body, h);
    }
    IssuedKey key_;
};

TEST_F(FaultInjectionTest, RouteAndOperationFaultsSeenByTheClient)
{
    struct Case {
        const char* name;
        Json rule;
        // The checks return void so that they may use ASSERT macros, which leave the lambda and
        // not the test.
        std::function<void(const SealedReply&)> check;
    } cases[] = {
        { "status at the route", { { "route", "/api/v3/client/query" }, { "status", 503 } },
            [](const SealedReply& r) { EXPECT_EQ(r.http.status, 503); } },
        { "status for one operation", { { "route", "*" }, { "operation", "service.health" }, { "status", 502 } },
            [](const SealedReply& r) { EXPECT_EQ(r.http.status, 502); } },
        { "malformed body", { { "route", "/api/v3/client/query" }, { "malformed", true } },
            [](const SealedReply& r) {
                // The fault spoils only the JSON: the status stays 200, and the client shows the
                // parse failure as a discarded value.
                EXPECT_EQ(r.http.status, 200);
                EXPECT_TRUE(r.http.json.is_discarded());
            } },
        { "malformed reply after the work",
            { { "route", "/api/v3/client/query" }, { "operation", "service.health" }, { "malformed", true } },
            [](const SealedReply& r) { EXPECT_TRUE(r.http.json.is_discarded()); } },
        { "outer code", { { "route", "/api/v3/client/query" }, { "operation", "service.health" }, { "outer_code", 1005 } },
            [](const SealedReply& r) { EXPECT_EQ(r.http.json["code"], 1005); } },
        { "inner code", { { "operation", "service.health" }, { "inner_code", 2003 }, { "message", "slow down" } },
            [](const SealedReply& r) {
                // The inner code and message are read from the opened reply, unlike the outer
                // code, which is read from the HTTP body.
                EXPECT_EQ(r.inner["c"], 2003);
                EXPECT_EQ(r.inner["m"], "slow down");
            } },
        { "reply 301 s in the past", { { "operation", "service.health" }, { "reply_timestamp_offset", -301 } },
            [](const SealedReply& r) { EXPECT_EQ(r.replyFault, TestOpenFault::stale); } },
        { "reply signature tampered", { { "operation", "service.health" }, { "tamper_signature", true } },
            [](const SealedReply& r) { EXPECT_EQ(r.replyFault, TestOpenFault::badSignature); } },
        { "reply signature in upper case", { { "operation", "service.health" }, { "signature_form", "upper" } },
            [](const SealedReply& r) {
                std::string sig = r.http.json["signature"];
                // Digits have no case, so both checks are needed: this one proves that the
                // signature has upper-case hex letters, the next that it has no lower-case ones.
                EXPECT_NE(sig.find_first_of("ABCDEF"), std::string::npos) << sig;
                EXPECT_EQ(sig.find_first_of("abcdef"), std::string::npos) << sig;
                EXPECT_EQ(r.replyFault, TestOpenFault::none);
                EXPECT_EQ(r.inner["c"], 0);
            } },
        { "reply signature of odd length", { { "operation", "service.health" }, { "signature_form", "odd" } },
            [](const SealedReply& r) {
                // Hex needs two digits a byte, so 63 digits make 31 bytes and one digit left over,
                // which can't match a whole signature.
                EXPECT_EQ(r.http.json["signature"].get<std::string>().size(), 63u);
                EXPECT_EQ(r.replyFault, TestOpenFault::badSignature);
            } },
        { "inner reply replaced", { { "operation", "service.health" }, { "inner", { { "d", Json::array({ 1 }) } } } },
            [](const SealedReply& r) {
                // Leaves the lambda if the reply did not open, so the inner members are read only
                // from an opened reply.
                ASSERT_EQ(r.replyFault, TestOpenFault::none);
                // The injected object replaces the whole inner reply instead of being merged into
                // it, so the usual code is gone. contains is used because operator[] on a const
                // Json must not be given a missing key.
                EXPECT_FALSE(r.inner.contains("c"));
                EXPECT_EQ(r.inner["d"], Json::array({ 1 }));
            } },
        { "status with a body of its own", { { "route", "/api/v3/client/query" }, { "status", 502 }, { "body", std::string(70000, 'x') } },
            [](const SealedReply& r) {
                EXPECT_EQ(r.http.status, 502);
                EXPECT_EQ(r.http.body, std::string(70000, 'x'));
            } },
        { "body at 200 after the work", { { "operation", "service.health" }, { "body", "{\"code\":\"1001\"}" } },
            [](const SealedReply& r) {
                EXPECT_EQ(r.http.status, 200);
                // The code is a JSON string here. Json comparison is strict about type, so the
                // number 1001 would not match.
                EXPECT_EQ(r.http.json["code"], "1001");
            } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Added here for the whole table, which is why the loop takes each case by non-const
        // reference. Without it the second health request below could meet the same fault.
        c.rule["count"] = 1;
        inject(c.rule);
        c.check(health());
        // Used up: the next request is served normally.
        EXPECT_EQ(health().inner["c"], 0);
    }
}

TEST_F(FaultInjectionTest, DelayHoldsTheReply)
{
    // The delay goes through the service's hook; the reply must come only after it.
    std::mutex lock;
    // Written by the hook and by the test body, so each access holds the lock.
    std::vector<std::string> events;
    // The hook gets the delay in milliseconds and only records it; it does not sleep.
    service_->state().setDelayHook([&](int64_t ms) {
        std::lock_guard g(lock);
        events.push_back("delay " + std::to_string(ms));
    });
    inject({ { "route", "/api/v3/client/query" }, { "delay_ms", 400 }, { "count", 1 } });
    EXPECT_EQ(health().inner["c"], 0);
    {
        // The block frees the lock before the next request. Held across a request, it would block
        // a hook that needs the same mutex.
        std::lock_guard g(lock);
        events.push_back("reply");
    }
    // A second delay would also add a third event and fail the comparison below.
    EXPECT_EQ(health().inner["c"], 0) << "used up: no delay for the next request";
    std::lock_guard g(lock);
    // Order is the point: a reply sent before the hook ran would give "reply" first and "delay
    // 400" second.
    EXPECT_EQ(events, (std::vector<std::string> { "delay 400", "reply" }));
}

TEST_F(FaultInjectionTest, DroppedReplyAfterCommitIsAnsweredOnRetry)
{
    inject({ { "operation", "service.health" }, { "drop_after_commit", true }, { "count", 1 } });
    std::string op = newUuid();
    int64_t created = client_->now();
    // The same id and creation time go into the headers and the body's "o" member, and both
    // requests reuse them unchanged. That is what makes the second a retry and not a new
    // operation.
    httplib::Headers h = { { "idempotency-key", op }, { "x-client-operation-created-at", std::to_string(created) } };
    Json body = client_->queryBody("service.health");
    body["o"] = { { "id", op }, { "created_at", created } };
    SealedReply lost = health(h, body);
    // The client reports -1 when no HTTP response arrived.
    EXPECT_EQ(lost.http.status, -1) << lost.http.body;

    Json log = client_->control("GET", "/control/requests").json;
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back()["dropped"].get<bool>());
    // The logged inner code of 0 shows that the work had succeeded before the reply was dropped.
    EXPECT_EQ(log.back()["inner_code"], 0);

    SealedReply retry = health(h, body);
    EXPECT_EQ(retry.inner["c"], 0);
    EXPECT_EQ(retry.inner["operation_receipt"]["id"], op);
    // The default of false makes a log entry without the member fail the check instead of
    // throwing.
    EXPECT_TRUE(client_->control("GET", "/control/requests").json.back().value("idempotent_replay", false));
}

TEST_F(FaultInjectionTest, FaultsOnUnencryptedRoutes)
{
    inject({ { "route", "/api/v3/client/bootstrap" }, { "status", 429 }, { "count", 1 } });
    EXPECT_EQ(client_->get("/api/v3/client/bootstrap").status, 429);
    // Fetched after the 429 is used up, so this is the genuine document, which the next rule sends
    // back byte for byte.
    Reply bootstrap = client_->get("/api/v3/client/bootstrap");
    EXPECT_EQ(bootstrap.status, 200);
    // The same document under another content type: what the client must refuse.
    inject({ { "route", "/api/v3/client/bootstrap" }, { "body", bootstrap.body },
        { "content_type", "application/json; charset=iso-8859-1" }, { "count", 1 } });
    // A plain httplib client gives access to the response headers, which the check on Content-Type
    // needs. It has to be given the service's CA file to verify the TLS certificate.
    httplib::Client raw("https://127.0.0.1:" + std::to_string(service_->apiPort()));
    raw.set_ca_cert_path(service_->caFile().string().c_str());
    auto typed = raw.Get("/api/v3/client/bootstrap");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->get_header_value("Content-Type"), "application/json; charset=iso-8859-1");
    EXPECT_EQ(typed->body, bootstrap.body);
    inject({ { "route", "/api/v3/client/key/register" }, { "drop_after_commit", true }, { "count", 1 } });
    // SetUp has already registered a key, so the count is compared with this value and not with a
    // fixed number. The dropped reply tells the client nothing; one key more is the proof that
    // registration was committed.
    int before = client_->control("GET", "/control/keys").json.size();
    RsaKeyPair rsa = makeRsaKey();
    Json body = client_->registerBody(rsa.spkiBase64);
    body["timestamp"] = client_->now();
    Reply r = client_->postText("/api/v3/client/key/register", body.dump(),
        { { "idempotency-key", newUuid() }, { "x-client-operation-created-at", std::to_string(client_->now()) },
            { "X-Airport-ID", "AIRPORT_3B71E9D04A62" }, { "X-Device-ID", client_->deviceId() } });
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(client_->control("GET", "/control/keys").json.size(), size_t(before + 1));
}

TEST_F(FaultInjectionTest, BadFaultRulesAreRefused)
{
    EXPECT_EQ(client_->control("POST", "/control/faults", { { "status", 42 } }).status, 400);
    EXPECT_EQ(client_->control("POST", "/control/faults", { { "delay_ms", -1 } }).status, 400);
    EXPECT_EQ(client_->control("POST", "/control/faults", { { "status", "x" } }).status, 400);
    // A refused rule must leave nothing behind, or it could affect later requests.
    EXPECT_TRUE(client_->control("GET", "/control/faults").json.empty());
}

TEST_F(FaultInjectionTest, RequestLogHoldsHeadersAndDecryptedBodies)
{
    // Clears whatever SetUp's registration logged, so that the health query is the only entry. The
    // size check below also shows that control requests are not logged.
    client_->control("DELETE", "/control/requests");
    Json body = client_->queryBody("service.health", { { "probe", 7 } });
    health({}, body);
    Json log = client_->control("GET", "/control/requests").json;
    // Must stop the test on failure, since log[0] is read next.
    ASSERT_EQ(log.size(), 1u);
    const Json& e = log[0];
    EXPECT_EQ(e["route"], "/api/v3/client/query");
    EXPECT_EQ(e["headers"]["X-Key-ID"], key_.keyId);
    EXPECT_EQ(e["headers"]["X-Device-ID"], client_->deviceId());
    EXPECT_EQ(e["decrypted"]["a"], "service.health");
    EXPECT_EQ(e["decrypted"]["p"]["probe"], 7);
    EXPECT_EQ(e["decrypted"]["trace_id"], body["trace_id"]);
    EXPECT_EQ(e["inner_code"], 0);
}

} // namespace
} // namespace devservice::testing
