// The desktop QR login: a session opened by one device, polled with signed requests, confirmed
// by a signed-in device (or test control), and taken by exactly one poll.

#include <gtest/gtest.h>

#include "devservice/qr_operations.h"
#include "devservice/service_crypto.h"
#include "service_client.h"

#include <regex>

namespace devservice::testing {
namespace {

class QrOperationsTest : public DevServiceTest {
protected:
    QrOperationsTest() = default;

    void SetUp() override
    {
        DevServiceTest::SetUp();
        desktop_ = std::make_unique<ServiceClient>(*service_, "desk-1");
        key_ = desktop_->registerKey();
    }

    Json preAuth(const std::string& op, const Json& params)
    {
        Json body = desktop_->queryBody(op, params);
        return desktop_->query("/api/v3/client/pre-auth/query", key_, body).inner;
    }

    Json poll(const Json& init, int64_t ts, std::string sig = {})
    {
        const std::string sid = init["d"]["sid"];
        if (sig.empty())
            sig = QrOperations::statusSignature(init["d"]["channel_secret"], sid, ts);
        return preAuth("qr.status", { { "sid", sid }, { "ts", std::to_string(ts) }, { "sig", sig } });
    }

    std::unique_ptr<ServiceClient> desktop_;
    IssuedKey key_;
};

TEST_F(QrOperationsTest, InitAnswersASessionBoundToTheAirportWithoutItsSecret)
{
    Json init = preAuth("qr.init", { { "dn", "Desk PC" }, { "pf", "linux" } });
    ASSERT_EQ(init["c"], 0) << init;
    const std::string sid = init["d"]["sid"];
    const std::string secret = init["d"]["channel_secret"];
    const std::regex alphabet("^[A-Za-z0-9_-]{32,128}$");
    EXPECT_TRUE(std::regex_match(sid, alphabet));
    EXPECT_TRUE(std::regex_match(secret, alphabet));
    const std::string content = init["d"]["qr_content"];
    EXPECT_EQ(content.rfind("brammoric://confirm-desktop?sid=" + sid + "&airport=", 0), 0u) << content;
    EXPECT_EQ(content.find(secret), std::string::npos);
    EXPECT_EQ(init["d"]["expires_in_seconds"], 180);
}

TEST_F(QrOperationsTest, APollWithABadSignatureOrAStaleTimeIsRefused)
{
    Json init = preAuth("qr.init", { { "dn", "Desk" }, { "pf", "linux" } });
    const int64_t now = desktop_->now();
    EXPECT_EQ(poll(init, now)["d"]["status"], "pending");
    EXPECT_EQ(poll(init, now, std::string(64, '0'))["c"], 4003);
    // Signed with another secret.
    EXPECT_EQ(poll(init, now, QrOperations::statusSignature("not-the-secret", init["d"]["sid"], now))["c"], 4003);
    EXPECT_EQ(poll(init, now - 301)["c"], 4001);
    // Another device's poll learns nothing about the session.
    ServiceClient other(*service_, "desk-2");
    IssuedKey otherKey = other.registerKey();
    const std::string sid = init["d"]["sid"];
    Json body = other.queryBody("qr.status",
        { { "sid", sid }, { "ts", std::to_string(now) }, { "sig", QrOperations::statusSignature(init["d"]["channel_secret"], sid, now) } });
    EXPECT_EQ(other.query("/api/v3/client/pre-auth/query", otherKey, body).inner["d"]["status"], "not_found");
}

TEST_F(QrOperationsTest, AConfirmedSessionGivesOnePollASessionTokenOfTheAccount)
{
    Json init = preAuth("qr.init", { { "dn", "Desk" }, { "pf", "linux" } });
    Reply confirmed = client_->control("POST", "/control/qr/confirm", Json { { "sid", init["d"]["sid"] } });
    ASSERT_EQ(confirmed.status, 200) << confirmed.json;
    Json taken = poll(init, desktop_->now());
    ASSERT_EQ(taken["c"], 0) << taken;
    EXPECT_EQ(taken["d"]["status"], "confirmed");
    const std::string token = taken["d"]["session_token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{64}$")));
    EXPECT_FALSE(taken["d"]["user_info"]["id"].get<std::string>().empty());
    EXPECT_EQ(poll(init, desktop_->now())["d"]["status"], "consumed");
    // The token is a session of the desktop.
    Json body = desktop_->queryBody("user.info");
    body["s"] = token;
    EXPECT_EQ(desktop_->query("/api/v3/client/query", key_, body).inner["c"], 0);
    // A second confirmation finds nothing pending.
    EXPECT_EQ(client_->control("POST", "/control/qr/confirm", Json { { "sid", init["d"]["sid"] } }).status, 404);
}

TEST_F(QrOperationsTest, AnExpiredSessionReadsExpired)
{
    Json init = preAuth("qr.init", { { "dn", "Desk" }, { "pf", "linux" } });
    ASSERT_EQ(client_->control("POST", "/control/qr/expire", Json { { "sid", init["d"]["sid"] } }).status, 200);
    EXPECT_EQ(poll(init, desktop_->now())["d"]["status"], "expired");
}

} // namespace
} // namespace devservice::testing
