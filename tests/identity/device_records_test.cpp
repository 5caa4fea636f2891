#include "app/identity/device_fingerprint_data.h"
#include "app/identity/device_list_result.h"
#include "app/identity/device_register_result.h"
#include "app/identity/heartbeat_result.h"
#include "app/identity/identity_errors.h"
#include "app/identity/network_facts.h"

#include <gtest/gtest.h>

namespace {

Json json(const char* text)
{
    return parseJson(std::string(text)).value();
}

TEST(DeviceRecords, ReadsADeviceWithDefaultsAndTruncatedActivity)
{
    const DeviceListResult list = DeviceListResult::fromJson(json(R"({"devices":[{}]})"));
    EXPECT_TRUE(list.success);
    EXPECT_EQ(list.maxDevices, 3);
    EXPECT_FALSE(list.unlimited);
    ASSERT_EQ(list.devices.size(), 1);
    const DeviceInfo& d = list.devices[0];
    EXPECT_EQ(d.deviceId, QString());
    EXPECT_EQ(d.deviceName, QStringLiteral("Unknown Device"));
    EXPECT_EQ(d.deviceType, QStringLiteral("unknown"));
    EXPECT_EQ(d.lastActive, 0);
    EXPECT_FALSE(d.isCurrent);
    EXPECT_FALSE(d.isOnline);

    const DeviceInfo full = DeviceInfo::fromJson(json(
        R"({"device_id":"a","device_name":null,"device_type":"linux","last_active":12.9,"is_current":true,"is_online":true,"client_version":"1.2.40"})"));
    EXPECT_EQ(full.lastActive, 12);
    EXPECT_EQ(full.deviceName, QStringLiteral("Unknown Device"));
    EXPECT_EQ(full.clientVersion, QStringLiteral("1.2.40"));
    EXPECT_EQ(compactJsonStd(full.toJson()),
        R"({"device_id":"a","device_name":"Unknown Device","device_type":"linux","last_active":12,"is_current":true,"is_online":true,"client_version":"1.2.40"})");
    EXPECT_EQ(DeviceInfo::fromJson(json(R"({"last_active":1e300})")).lastActive, qint64(9.2e18));
}

TEST(DeviceRecords, RefusesRepliesOfTheWrongShape)
{
    for (const char* text : { R"({"devices":[{"device_id":5}]})", R"({"devices":[{"is_online":"yes"}]})",
             R"({"devices":[{"last_active":"1"}]})", R"({"devices":{}})", R"({"max_devices":"5"})", R"({"current_devices":"2"})",
             R"({"unlimited":1})", R"({"devices":[3]})", R"([])" })
        EXPECT_THROW(DeviceListResult::fromJson(json(text)), IdentityFormatError) << text;

    EXPECT_THROW(DeviceRegisterResult::fromReply(json(R"({"device_id":42})")), IdentityFormatError);
    EXPECT_THROW(DeviceRegisterResult::fromReply(json(R"({"max_devices":"3"})")), IdentityFormatError);
    EXPECT_THROW(DeviceRegisterResult::fromReply(json(R"({"devices":[{"device_name":1}]})")), IdentityFormatError);
    EXPECT_TRUE(DeviceRegisterResult::fromReply(json(R"({"device_id":"d","registered_at":1.5,"unlimited":false,"devices":[]})")).success);
}

TEST(DeviceRecords, KeepsOnlyThePageAskedFor)
{
    Json devices = Json::array();
    for (int i = 0; i < 5000; ++i)
        devices.push_back(Json { { "device_id", std::to_string(i) } });
    const DeviceListResult list
        = DeviceListResult::fromJson(Json { { "devices", devices }, { "max_devices", 9.7 }, { "unlimited", true } });
    ASSERT_EQ(list.devices.size(), 1000);
    EXPECT_EQ(list.devices.last().deviceId, QStringLiteral("999"));
    EXPECT_EQ(list.maxDevices, 9);
    EXPECT_EQ(list.unlimited, true);
}

TEST(DeviceRecords, ReadsHeartbeatRepliesStrictly)
{
    const HeartbeatResult empty = HeartbeatResult::fromJson(Json::object());
    EXPECT_TRUE(empty.isValid);
    EXPECT_EQ(empty.nextHeartbeat, 300);
    EXPECT_FALSE(empty.subscriptionVersion);
    const HeartbeatResult full = HeartbeatResult::fromJson(json(R"({"is_valid":false,"next_heartbeat":45,"subscription_version":"v9"})"));
    EXPECT_FALSE(full.isValid);
    EXPECT_EQ(full.nextHeartbeat, 45);
    EXPECT_EQ(full.subscriptionVersion, QStringLiteral("v9"));
    for (const char* text : { R"({"next_heartbeat":30.5})", R"({"next_heartbeat":"30"})", R"({"is_valid":1})" })
        EXPECT_THROW(HeartbeatResult::fromJson(json(text)), IdentityFormatError) << text;
}

TEST(DeviceRecords, WritesFingerprintAndNetworkFactsInOrder)
{
    DeviceFingerprintData data;
    data.timezone = QStringLiteral("8:00:00.000000");
    data.language = QStringLiteral("en_US");
    EXPECT_EQ(compactJsonStd(data.toJson()),
        R"({"device_timezone":"8:00:00.000000","device_language":"en_US","is_emulator":false,"is_rooted":false})");
    data.hardwareId = QStringLiteral("hw");
    data.osVersion = QStringLiteral("os");
    data.screenResolution = QStringLiteral("1x2");
    EXPECT_EQ(compactJsonStd(data.toJson()),
        R"({"device_hardware_id":"hw","device_os_version":"os","device_timezone":"8:00:00.000000","device_language":"en_US","screen_resolution":"1x2","is_emulator":false,"is_rooted":false})");

    NetworkFacts facts;
    EXPECT_EQ(compactJsonStd(facts.toJson()), "{}");
    facts.networkType = QStringLiteral("wifi");
    facts.ipAddress = QString();
    EXPECT_EQ(compactJsonStd(facts.toJson()), R"({"network_type":"wifi"})");
}

} // namespace
