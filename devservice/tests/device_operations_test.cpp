// The account's devices: registration within the limit, heartbeats and their verdicts, the
// list and removal, and a registration whose reply was lost after it committed.

#include <gtest/gtest.h>

#include "devservice/service_crypto.h"
#include "service_client.h"

namespace devservice::testing {
namespace {

// The key and session belong to the client's device id, so the three travel together. The
// unique_ptr makes a Device movable but not copyable.
struct Device {
    std::unique_ptr<ServiceClient> client;
    IssuedKey key;
    Json session;
};

// device() signs a device in and call() sends an operation under its key and session. Signing in
// does not register: until registerAs() succeeds, a heartbeat from the device is refused.
class DeviceOperationsTest : public DevServiceTest {
protected:
    // A device signed in to the account.
    Device device(const std::string& id, const std::string& account = "u-1")
    {
        // The client must carry the same id the session is requested for, because the service ties
        // a key to its device.
        Device d { std::make_unique<ServiceClient>(*service_, id), {}, {} };
        Json s = client_->control("POST", "/control/sessions", Json { { "device_id", id }, { "account_owner", account } }).json;
        d.key.keyId = s.value("key_id", "");
        d.key.aesKey = base64Decode(s.value("aes_key", "")).value_or("");
        d.session = s["session_token"];
        return d;
    }

    // With a null body, builds one from op and params and adds the session. A body passed in is
    // sent as it stands and op and params are ignored, which lets a test leave the session out or
    // repeat an earlier request.
    Json call(Device& d, const std::string& op, const Json& params, const httplib::Headers& h = {}, Json body = nullptr)
    {
        if (body.is_null()) {
            body = d.client->queryBody(op, params);
            body["s"] = d.session;
        }
        SealedReply r = d.client->query("/api/v3/client/query", d.key, body, h);
        return r.inner;
    }

    // Sends the device's own id, since a registration that names another device is refused with
    // 4003.
    Json registerAs(Device& d, const std::string& user)
    {
        return call(d, "device.register",
            { { "device_id", d.client->deviceId() }, { "device_name", "host " + d.client->deviceId() }, { "device_type", "linux" },
                { "user_id", user }, { "client_version", "1.2.40" } });
    }
};

TEST_F(DeviceOperationsTest, RegistersUpToTheLimitAndFreesASlotOnRemoval)
{
    ASSERT_EQ(client_->control("POST", "/control/devices", { { "user_id", "u-1" }, { "max_devices", 2 } }).status, 200);
    Device a = device("dev-a");
    Device b = device("dev-b");
    Device c = device("dev-c");
    // With a limit of 2, dev-a and dev-b fill the slots, dev-a again leaves the count at 2, and
    // dev-c would be the third, so it gets 3001.
    Json first = registerAs(a, "u-1");
    ASSERT_EQ(first["c"], 0) << first;
    EXPECT_EQ(first["d"]["device_id"], "dev-a");
    EXPECT_EQ(first["d"]["max_devices"], 2);
    ASSERT_EQ(registerAs(b, "u-1")["c"], 0);
    EXPECT_EQ(registerAs(a, "u-1")["c"], 0) << "registering a known device again takes no new slot";
    EXPECT_EQ(registerAs(c, "u-1")["c"], 3001);

    Json list = call(a, "device.list", { { "page", 1 }, { "page_size", 1000 } });
    ASSERT_EQ(list["c"], 0);
    ASSERT_EQ(list["d"]["devices"].size(), 2u);
    EXPECT_EQ(list["d"]["devices"][0]["device_id"], "dev-a");
    // is_current is relative to the device that asks: dev-a sent this request, so only its own
    // entry is true.
    EXPECT_EQ(list["d"]["devices"][0]["is_current"], true);
    EXPECT_EQ(list["d"]["devices"][1]["is_current"], false);
    EXPECT_EQ(list["d"]["max_devices"], 2);

    EXPECT_EQ(call(a, "device.remove", { { "target_device_id", "dev-z" } })["c"], 4004);
    // Removing dev-b brings the count from 2 to 1, which is why the registration of dev-c that
    // failed before now succeeds.
    EXPECT_EQ(call(a, "device.remove", { { "target_device_id", "dev-b" } })["c"], 0);
    EXPECT_EQ(registerAs(c, "u-1")["c"], 0);
    // Another account's devices are out of reach.
    Device other = device("dev-o", "u-2");
    ASSERT_EQ(registerAs(other, "u-2")["c"], 0);
    // The code is the same 4004 that an unknown device id gets, so the answer does not reveal that
    // dev-a exists.
    EXPECT_EQ(call(other, "device.remove", { { "target_device_id", "dev-a" } })["c"], 4004);
    EXPECT_EQ(call(other, "device.list", { { "page", 1 }, { "page_size", 1000 } })["d"]["devices"].size(), 1u);
}

TEST_F(DeviceOperationsTest, HeartbeatsAnswerTheVerdictsTestsSet)
{
    Device a = device("dev-a");
    // Signed in but not yet registered, which has its own code, 3003.
    EXPECT_EQ(call(a, "device.heartbeat", Json::object())["c"], 3003);
    ASSERT_EQ(registerAs(a, "u-1")["c"], 0);
    // The interval set here comes back to the device as next_heartbeat.
    ASSERT_EQ(client_->control("POST", "/control/devices", { { "heartbeat_seconds", 45 } }).status, 200);
    Json beat = call(a, "device.heartbeat", { { "network_type", "wifi" } });
    ASSERT_EQ(beat["c"], 0);
    EXPECT_EQ(beat["d"]["is_valid"], true);
    EXPECT_EQ(beat["d"]["next_heartbeat"], 45);

    ASSERT_EQ(client_->control("POST", "/control/devices/offline", { { "device_id", "dev-a" } }).status, 200);
    EXPECT_EQ(call(a, "device.heartbeat", Json::object())["c"], 3004);
    // The device is already marked offline, so 3002 in place of 3004 shows that a kick takes
    // precedence over that mark.
    ASSERT_EQ(client_->control("POST", "/control/devices/kick", { { "device_id", "dev-a" } }).status, 200);
    EXPECT_EQ(call(a, "device.heartbeat", Json::object())["c"], 3002);
    EXPECT_EQ(client_->control("POST", "/control/devices/kick", { { "device_id", "nobody" } }).status, 400);
    // A registration brings the device back.
    ASSERT_EQ(registerAs(a, "u-1")["c"], 0);
    EXPECT_EQ(call(a, "device.heartbeat", Json::object())["c"], 0);
}

TEST_F(DeviceOperationsTest, RefusesMissingOrForeignParameters)
{
    Device a = device("dev-a");
    // A missing device_id is a parameter error, 4001; one that differs from the sending device is
    // 4003.
    EXPECT_EQ(call(a, "device.register", { { "user_id", "u-1" } })["c"], 4001);
    EXPECT_EQ(call(a, "device.register", { { "device_id", "dev-b" }, { "user_id", "u-1" } })["c"], 4003);
    // Pages count from 1, so 0 is refused, and a fractional page size is refused rather than
    // rounded.
    EXPECT_EQ(call(a, "device.list", { { "page", 0 } })["c"], 4001);
    EXPECT_EQ(call(a, "device.list", { { "page_size", 1.5 } })["c"], 4001);
    // Built without "s" and passed in whole, so call() does not add the session; the answer is
    // 2002.
    Json noSession = a.client->queryBody("device.list", Json::object());
    EXPECT_EQ(call(a, "", {}, {}, noSession)["c"], 2002);
}

TEST_F(DeviceOperationsTest, ARegistrationWhoseReplyWasLostIsOneDevice)
{
    Device a = device("dev-a");
    // The service does the work and then drops the reply. The count of 1 limits this to the first
    // request, so the repeat below gets its answer.
    ASSERT_EQ(
        client_->control("POST", "/control/faults", { { "operation", "device.register" }, { "drop_after_commit", true }, { "count", 1 } })
            .status,
        200);
    std::string op = newUuid();
    int64_t created = a.client->now();
    // The operation id and its creation time go both in these headers and in the body's "o"
    // member, and the two must agree.
    httplib::Headers h = { { "idempotency-key", op }, { "x-client-operation-created-at", std::to_string(created) } };
    Json body = a.client->queryBody(
        "device.register", { { "device_id", "dev-a" }, { "device_name", "host" }, { "device_type", "linux" }, { "user_id", "u-1" } });
    body["s"] = a.session;
    body["o"] = { { "id", op }, { "created_at", created } };
    SealedReply lost = a.client->query("/api/v3/client/query", a.key, body, h);
    // -1 stands for no HTTP response at all, as opposed to an error status.
    EXPECT_EQ(lost.http.status, -1);

    // Same id, time and body as the lost request, so the service can recognise the operation. A
    // current_devices of 1 shows the repeat took no second slot.
    Json again = call(a, "", {}, h, body);
    ASSERT_EQ(again["c"], 0) << again;
    EXPECT_EQ(again["d"]["current_devices"], 1);
    // Control's own list confirms it independently of what the reply claims.
    Json devices = client_->control("GET", "/control/devices").json;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["device_id"], "dev-a");
    EXPECT_EQ(devices[0]["user_id"], "u-1");
}

} // namespace
} // namespace devservice::testing
