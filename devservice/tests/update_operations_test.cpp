// "app.check_update" answers what the test control seeded: none, optional or forced.

#include <gtest/gtest.h>

#include "devservice/service_crypto.h"
#include "service_client.h"

namespace devservice::testing {
namespace {

class UpdateOperationsTest : public DevServiceTest {
protected:
    // Plays the device: opens a session for "dev-update" through the control port, sends a sealed
    // query with the key and session token it got back, and returns the opened inner reply.
    Json check(const Json& params)
    {
        auto device = std::make_unique<ServiceClient>(*service_, "dev-update");
        Json s = client_->control("POST", "/control/sessions", Json { { "device_id", "dev-update" }, { "account_owner", "u-1" } }).json;
        IssuedKey key;
        key.keyId = s.value("key_id", "");
        key.aesKey = base64Decode(s.value("aes_key", "")).value_or("");
        Json body = device->queryBody("app.check_update", params);
        body["s"] = s["session_token"];
        return device->query("/api/v3/client/query", key, body).inner;
    }
    static Json params() { return Json { { "platform", "linux" }, { "version_code", 10240 }, { "os_version", "Debian GNU/Linux 12" } }; }
};

TEST_F(UpdateOperationsTest, AnswersTheSeededModes)
{
    // Nothing has been seeded in this test's fresh service, so this reads the starting mode.
    Json none = check(params());
    ASSERT_EQ(none["c"], 0) << none;
    EXPECT_EQ(none["d"]["has_update"], false);

    ASSERT_EQ(client_->control("POST", "/control/update", Json { { "mode", "optional" }, { "latest_version", "1.3.0" } }).status, 200);
    Json optional = check(params());
    EXPECT_EQ(optional["d"]["has_update"], true);
    EXPECT_EQ(optional["d"]["force_update"], false);
    EXPECT_EQ(optional["d"]["latest_version"], "1.3.0");
    ASSERT_EQ(optional["d"]["download_urls"].size(), 1u);
    EXPECT_EQ(optional["d"]["download_urls"][0]["url"].get<std::string>().rfind("https://", 0), 0u);

    ASSERT_EQ(client_->control("POST", "/control/update", Json { { "mode", "forced" } }).status, 200);
    EXPECT_EQ(check(params())["d"]["force_update"], true);
}

TEST_F(UpdateOperationsTest, RefusesAnUnknownModeAndMissingParameters)
{
    EXPECT_EQ(client_->control("POST", "/control/update", Json { { "mode", "sometimes" } }).status, 400);
    // The refused seed must have left the mode alone.
    EXPECT_EQ(check(params())["d"]["has_update"], false);
    // Without version_code the operation answers with inner code 4001.
    EXPECT_EQ(check(Json { { "platform", "linux" } })["c"], 4001);
    // Nested past 64 levels, and followed by a member: refused like any other bad body.
    httplib::Client control("127.0.0.1", service_->controlPort());
    // A parser that skipped the deep value and carried on would still find the mode "forced". The
    // check after the 400 shows that nothing was seeded.
    const auto deep = control.Post(
        "/control/update", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"mode\":\"forced\"}", "application/json");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->status, 400);
    EXPECT_EQ(check(params())["d"]["has_update"], false);
}

} // namespace
} // namespace devservice::testing
