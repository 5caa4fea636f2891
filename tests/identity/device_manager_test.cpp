#include "app/identity/device_manager.h"
#include "app/runtime/spawn.h"
#include "app/runtime/virtual_clock.h"
#include "tests/support/fake_device_queries.h"
#include "tests/support/fake_device_state_store.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

const QString kRegister = QStringLiteral("device.register");
const QString kHeartbeat = QStringLiteral("device.heartbeat");
const QString kList = QStringLiteral("device.list");
const QString kRemove = QStringLiteral("device.remove");
const QString kUser = QStringLiteral("u-1");
const QString kDevice = QStringLiteral("dev-0123456789");

Json deviceManagerTestJson(const char* text)
{
    return parseJson(std::string(text)).value();
}

DeviceServiceError verified(qint64 code)
{
    return DeviceServiceError(QStringLiteral("service said %1").arg(code), code, DeviceServiceError::Origin::verifiedReply);
}

DeviceServiceError unverified(qint64 code)
{
    return DeviceServiceError(QStringLiteral("outer %1").arg(code), code, DeviceServiceError::Origin::unverified);
}

Json listWith(const QString& id)
{
    Json device = Json::object();
    device["device_id"] = toJson(id);
    Json reply = Json::object();
    reply["devices"] = Json::array({ device });
    return reply;
}

class DeviceManagerTest : public ::testing::Test {
protected:
    DeviceManagerTest()
        : manager(DeviceManager::Dependencies {
            &queries,
            &store,
            &clock,
            [this]() -> QCoro::Task<QString> { co_return deviceIdValue; },
            []() -> QCoro::Task<DeviceFingerprintData> {
                DeviceFingerprintData facts;
                facts.hardwareId = QStringLiteral("ab12");
                facts.timezone = QStringLiteral("8:00:00.000000");
                facts.language = QStringLiteral("en_US");
                co_return facts;
            },
            []() -> QCoro::Task<NetworkFacts> {
                co_return NetworkFacts { QStringLiteral("wifi"), std::nullopt };
            },
            [] { return QStringLiteral("build-host"); },
            [] { return QStringLiteral("Debian GNU/Linux 12"); },
            []() -> QCoro::Task<QString> { co_return QStringLiteral("build-host.example.org"); },
            [this](const std::optional<QString>& version) { subscriptionVersions.append(version.value_or(QString())); },
            [this](quint64 bound) { return randomPick(bound); },
        })
    {
        manager.onDeviceKicked = [this](const QString& reason) { kicks.append(reason); };
        manager.onDeviceLimitReached = [this](const QString& message) { limits.append(message); };
    }

    template <typename T> Future<T> start(QCoro::Task<T> task)
    {
        Future<T> future = toFuture(std::move(task));
        clock.runDue();
        return future;
    }

    // Registers kUser with a service that accepts at once; the first heartbeat is answered
    // with reply.
    void registerWith(Json heartbeatReply = Json::object())
    {
        queries.reply(kHeartbeat, std::move(heartbeatReply));
        const Future<DeviceRegisterResult> result = start(manager.registerDevice(kUser));
        ASSERT_TRUE(result.isReady());
        ASSERT_TRUE(result.result().success);
    }

    VirtualClock clock;
    FakeDeviceQueries queries;
    FakeDeviceStateStore store;
    QString deviceIdValue = kDevice;
    QStringList subscriptionVersions;
    QStringList kicks;
    QStringList limits;
    std::function<quint64(quint64)> randomPick = [](quint64) { return quint64(0); };
    DeviceManager manager;
};

TEST_F(DeviceManagerTest, RegistersWithTheFactsOfThisDeviceAndStartsTheHeartbeat)
{
    registerWith();
    ASSERT_EQ(queries.count(kRegister), 1);
    EXPECT_EQ(compactJsonStd(queries.calls[0].params),
        R"({"device_id":"dev-0123456789","device_name":"Debian GNU/Linux 12 build-host.example.org",)"
        R"("device_type":"linux","user_id":"u-1","client_version":"1.2.40","device_hardware_id":"ab12",)"
        R"("device_timezone":"8:00:00.000000","device_language":"en_US","is_emulator":false,"is_rooted":false})");
    EXPECT_EQ(store.values.value(QStringLiteral("user_id")), kUser);
    // 2026-01-01T00:00:00Z in local time, with milliseconds and no zone.
    EXPECT_EQ(store.values.value(QStringLiteral("device_registered_at")),
        QDateTime::fromMSecsSinceEpoch(1767225600000LL, Qt::UTC).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    EXPECT_TRUE(manager.isRegistered());
    EXPECT_EQ(queries.count(kHeartbeat), 1) << "the first heartbeat goes at once";
    EXPECT_EQ(compactJsonStd(queries.calls.last().params), R"({"network_type":"wifi"})");

    clock.advance(299s);
    EXPECT_EQ(queries.count(kHeartbeat), 1);
    clock.advance(1s);
    EXPECT_EQ(queries.count(kHeartbeat), 2);
    clock.advance(300s);
    EXPECT_EQ(queries.count(kHeartbeat), 3);
}

TEST_F(DeviceManagerTest, FollowsTheServersHeartbeatPeriodWithinItsLimits)
{
    struct Case {
        const char* reply;
        qint64 before;
        qint64 after;
    };
    const Case cases[] = {
        { R"({})", 120, 300 },
        { R"({"next_heartbeat":10})", 300, 30 },
        { R"({"next_heartbeat":1000})", 120, 300 },
        { R"({"next_heartbeat":45})", 300, 45 },
        { R"({"next_heartbeat":0})", 120, 120 },
        { R"({"next_heartbeat":-5})", 120, 120 },
        { R"({"is_valid":false,"next_heartbeat":45})", 120, 120 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeDeviceQueries q;
        FakeDeviceStateStore s;
        VirtualClock vc;
        DeviceManager m(DeviceManager::Dependencies { &q, &s, &vc, []() -> QCoro::Task<QString> { co_return kDevice; },
            []() -> QCoro::Task<DeviceFingerprintData> { co_return DeviceFingerprintData {}; },
            []() -> QCoro::Task<NetworkFacts> { co_return NetworkFacts {}; }, [] { return QString(); }, [] { return QString(); },
            []() -> QCoro::Task<QString> { co_return QString(); }, {}, [](quint64) { return quint64(0); } });
        // Reach the starting period through the server's own word.
        q.reply(kHeartbeat, Json { { "next_heartbeat", c.before } });
        ASSERT_TRUE(toFuture(m.registerDevice(kUser)).isReady());
        ASSERT_EQ(m.heartbeatIntervalSeconds(), c.before);

        q.reply(kHeartbeat, deviceManagerTestJson(c.reply));
        const Future<HeartbeatResult> r = toFuture(m.sendHeartbeat());
        ASSERT_TRUE(r.isReady());
        EXPECT_EQ(m.heartbeatIntervalSeconds(), c.after);
        EXPECT_EQ(m.heartbeatFailures(), 0);
        // The next heartbeat comes one full period later.
        const int sent = q.count(kHeartbeat);
        vc.advance(std::chrono::seconds(c.after) - 1ms);
        EXPECT_EQ(q.count(kHeartbeat), sent);
        vc.advance(1ms);
        EXPECT_EQ(q.count(kHeartbeat), sent + 1);
    }
}

TEST_F(DeviceManagerTest, BacksOffFromAShortServerPeriodUpToTenMinutes)
{
    registerWith(deviceManagerTestJson(R"({"next_heartbeat":30})"));
    ASSERT_EQ(manager.heartbeatIntervalSeconds(), 30);
    queries.fallback[kHeartbeat].error = std::make_exception_ptr(unverified(500));
    // The first failure keeps the period but moves the next tick to a random point in it.
    randomPick = [](quint64 bound) { return bound / 2; };

    QList<qint64> periods;
    for (int i = 0; i < 7; ++i) {
        const Future<HeartbeatResult> r = start(manager.sendHeartbeat());
        ASSERT_TRUE(r.isReady());
        EXPECT_FALSE(r.result().isValid);
        EXPECT_EQ(r.result().nextHeartbeat, 60);
        periods.append(manager.heartbeatIntervalSeconds());
    }
    EXPECT_EQ(periods, (QList<qint64> { 30, 60, 120, 240, 480, 600, 600 }));
    EXPECT_EQ(manager.heartbeatFailures(), 7);
}

TEST_F(DeviceManagerTest, BackOffFromTheDefaultPeriodJittersThenDoublesThenStays)
{
    registerWith();
    const int before = queries.count(kHeartbeat);
    queries.fallback[kHeartbeat].error = std::make_exception_ptr(std::runtime_error("socket closed"));
    randomPick = [](quint64 bound) { return bound / 10; }; // 30 s into a 300 s period

    const Future<HeartbeatResult> first = start(manager.sendHeartbeat());
    EXPECT_EQ(first.result().note, DeviceNote::heartbeatFailed);
    EXPECT_EQ(manager.heartbeatIntervalSeconds(), 300);
    clock.advance(29s);
    EXPECT_EQ(queries.count(kHeartbeat), before + 1);
    clock.advance(1s); // the jittered tick: a second failure doubles the period
    EXPECT_EQ(queries.count(kHeartbeat), before + 2);
    EXPECT_EQ(manager.heartbeatIntervalSeconds(), 600);

    // The third failure leaves 600 s and the running timer alone.
    clock.advance(60s); // 60 s into the new jittered wait
    EXPECT_EQ(queries.count(kHeartbeat), before + 3);
    EXPECT_EQ(manager.heartbeatIntervalSeconds(), 600);
    clock.advance(599s);
    EXPECT_EQ(queries.count(kHeartbeat), before + 3);
    clock.advance(1s);
    EXPECT_EQ(queries.count(kHeartbeat), before + 4);

    // Success resets the count and, with a 300 s server period, re-arms without jitter.
    queries.fallback.remove(kHeartbeat);
    queries.reply(kHeartbeat, deviceManagerTestJson(R"({"next_heartbeat":300,"subscription_version":"v7"})"));
    clock.advance(600s);
    EXPECT_EQ(queries.count(kHeartbeat), before + 5);
    EXPECT_EQ(manager.heartbeatFailures(), 0);
    EXPECT_EQ(manager.heartbeatIntervalSeconds(), 300);
    EXPECT_EQ(subscriptionVersions.last(), QStringLiteral("v7"));
    clock.advance(299s);
    EXPECT_EQ(queries.count(kHeartbeat), before + 5);
    clock.advance(1s);
    EXPECT_EQ(queries.count(kHeartbeat), before + 6);
}

TEST_F(DeviceManagerTest, SendsNothingWhileUnregisteredOrWhileAHeartbeatRuns)
{
    const Future<HeartbeatResult> idle = start(manager.sendHeartbeat());
    EXPECT_TRUE(idle.result().isValid);
    EXPECT_EQ(idle.result().nextHeartbeat, 300);
    EXPECT_EQ(queries.count(kHeartbeat), 0);

    registerWith();
    Completer<void> gate;
    queries.hold(kHeartbeat, gate.future());
    const Future<HeartbeatResult> running = start(manager.sendHeartbeat());
    EXPECT_FALSE(running.isReady());
    const Future<HeartbeatResult> second = start(manager.sendHeartbeat());
    ASSERT_TRUE(second.isReady());
    EXPECT_TRUE(second.result().isValid);
    EXPECT_EQ(second.result().nextHeartbeat, 300);
    EXPECT_EQ(queries.count(kHeartbeat), 2);
    gate.complete();
    EXPECT_TRUE(running.isReady());
    start(manager.sendHeartbeat());
    EXPECT_EQ(queries.count(kHeartbeat), 3) << "the in-flight mark is cleared when the heartbeat ends";
}

TEST_F(DeviceManagerTest, AVerifiedNotFoundReRegistersOnceForSeveralHeartbeats)
{
    registerWith();
    Completer<void> gate;
    queries.hold(kRegister, gate.future());
    Completer<void> firstReply;
    queries.hold(kHeartbeat, firstReply.future());
    queries.script[kHeartbeat].back().error = std::make_exception_ptr(verified(3003));
    const Future<HeartbeatResult> a = start(manager.sendHeartbeat());
    firstReply.complete();
    // Only one heartbeat runs at a time, so a second report of the code arrives as a second
    // re-registration request while the first still runs.
    const Future<DeviceRegisterResult> joined = manager.reRegister();
    EXPECT_EQ(queries.count(kRegister), 2);
    gate.complete();
    ASSERT_TRUE(a.isReady());
    EXPECT_TRUE(a.result().notFound);
    ASSERT_TRUE(joined.isReady());
    EXPECT_TRUE(joined.result().success);
    EXPECT_EQ(queries.count(kRegister), 2);

    // Unverified, the same code is only a failed heartbeat (its jittered retry comes later).
    randomPick = [](quint64 bound) { return bound / 2; };
    queries.fail(kHeartbeat, unverified(3003));
    const Future<HeartbeatResult> b = start(manager.sendHeartbeat());
    EXPECT_FALSE(b.result().notFound);
    EXPECT_EQ(manager.heartbeatFailures(), 1);
    EXPECT_EQ(queries.count(kRegister), 2);
}

TEST_F(DeviceManagerTest, AVerifiedKickClearsTheSessionAndTellsTheGateOnce)
{
    registerWith();
    const qint64 epoch = manager.sessionEpoch();
    queries.fail(kHeartbeat, verified(3002));
    const Future<HeartbeatResult> r = start(manager.sendHeartbeat());
    EXPECT_TRUE(r.result().kicked);
    EXPECT_EQ(kicks, QStringList { QStringLiteral("service said 3002") });
    EXPECT_GT(manager.sessionEpoch(), epoch);
    EXPECT_FALSE(manager.userId());
    EXPECT_FALSE(store.values.contains(QStringLiteral("user_id")));
    EXPECT_FALSE(store.values.contains(QStringLiteral("device_registered_at")));
    EXPECT_FALSE(manager.heartbeatArmed());
    clock.advance(3600s);
    EXPECT_EQ(queries.count(kHeartbeat), 2);

    // The unverified form is a failure, not a kick.
    registerWith();
    queries.fail(kHeartbeat, unverified(3002));
    start(manager.sendHeartbeat());
    EXPECT_EQ(kicks.size(), 1);
}

TEST_F(DeviceManagerTest, OfflineByLimitStopsTheHeartbeatAndKeepsTheSession)
{
    registerWith();
    const qint64 epoch = manager.sessionEpoch();
    queries.fail(kHeartbeat, verified(3004));
    start(manager.sendHeartbeat());
    EXPECT_EQ(limits, QStringList { QStringLiteral("service said 3004") });
    EXPECT_TRUE(manager.deviceLimitReached());
    EXPECT_FALSE(manager.isRegistered());
    EXPECT_FALSE(manager.heartbeatArmed());
    EXPECT_EQ(manager.sessionEpoch(), epoch);
    EXPECT_EQ(manager.userId(), kUser);
}

TEST_F(DeviceManagerTest, ABlankUserIsRefusedWithoutTouchingTheBinding)
{
    const Future<DeviceRegisterResult> r = start(manager.registerDevice(QStringLiteral("  \t")));
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(r.result().error, DeviceRegisterError::invalidDevice);
    EXPECT_EQ(r.result().note, DeviceNote::emptyUser);
    EXPECT_EQ(manager.sessionEpoch(), 0);
    EXPECT_FALSE(manager.userId());
    EXPECT_TRUE(store.log.isEmpty());
    EXPECT_TRUE(queries.calls.isEmpty());
}

TEST_F(DeviceManagerTest, RetriesANetworkFailureTwiceWithGrowingSpreadWaits)
{
    struct Case {
        quint64 pickOffset; // subtracted from the bound: the random part's largest or smallest value
        bool largest;
        Duration firstWait;
        Duration secondWait;
    };
    for (const Case& c : { Case { 0, false, 500ms, 1000ms }, Case { 1, true, 999ms, 1999ms } }) {
        SCOPED_TRACE(c.largest ? "largest waits" : "smallest waits");
        queries.calls.clear();
        randomPick = [c](quint64 bound) { return c.largest ? bound - c.pickOffset : quint64(0); };
        queries.fail(kRegister, unverified(502));
        queries.fail(kRegister, std::make_exception_ptr(std::runtime_error("timed out")));
        queries.reply(kList, deviceManagerTestJson(R"({"devices":[]})"));
        queries.reply(kList, deviceManagerTestJson(R"({"devices":[]})"));
        queries.reply(kRegister, deviceManagerTestJson(R"({"device_id":"dev-0123456789"})"));

        manager.forgetSession();
        const Future<DeviceRegisterResult> r = start(manager.registerDevice(kUser));
        EXPECT_EQ(queries.count(kRegister), 1);
        clock.advance(c.firstWait - 1ms);
        EXPECT_EQ(queries.count(kRegister), 1);
        clock.advance(1ms);
        EXPECT_EQ(queries.count(kRegister), 2);
        clock.advance(c.secondWait - 1ms);
        EXPECT_EQ(queries.count(kRegister), 2);
        clock.advance(1ms);
        EXPECT_EQ(queries.count(kRegister), 3);
        ASSERT_TRUE(r.isReady());
        EXPECT_TRUE(r.result().success);
    }
}

TEST_F(DeviceManagerTest, ThreeFailuresGiveTheServicesMessageAsANetworkError)
{
    for (int i = 0; i < 3; ++i)
        queries.fail(kRegister, unverified(502));
    const Future<DeviceRegisterResult> r = start(manager.registerDevice(kUser));
    clock.advance(10s);
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(r.result().error, DeviceRegisterError::networkError);
    EXPECT_EQ(r.result().message, QStringLiteral("outer 502"));
    EXPECT_EQ(queries.count(kRegister), 3);
    EXPECT_FALSE(manager.isRegistered());
    EXPECT_FALSE(store.values.contains(QStringLiteral("device_registered_at")));
}

TEST_F(DeviceManagerTest, AVerifiedDeviceLimitEndsRegistrationAtOnce)
{
    queries.fail(kRegister, verified(3001));
    const Future<DeviceRegisterResult> r = start(manager.registerDevice(kUser));
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(r.result().error, DeviceRegisterError::limitExceeded);
    EXPECT_EQ(r.result().message, QStringLiteral("service said 3001"));
    EXPECT_EQ(queries.count(kRegister), 1);
    EXPECT_EQ(limits.size(), 1);
    EXPECT_TRUE(manager.deviceLimitReached());
}

TEST_F(DeviceManagerTest, TheOuterDeviceLimitFormIsNotTrusted)
{
    queries.fail(kRegister, DeviceServiceError(QStringLiteral("limit"), 3001, DeviceServiceError::Origin::outerDeviceLimit));
    const Future<DeviceRegisterResult> r = start(manager.registerDevice(kUser));
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(r.result().error, DeviceRegisterError::networkError);
    EXPECT_EQ(r.result().message, QStringLiteral("limit"));
    EXPECT_EQ(queries.count(kRegister), 1);
    EXPECT_TRUE(limits.isEmpty());
    EXPECT_FALSE(manager.deviceLimitReached());
}

TEST_F(DeviceManagerTest, ALostReplyOfACommittedRegistrationCountsAsRegistered)
{
    queries.loseAfterAccept(kRegister);
    queries.reply(kList, listWith(kDevice));
    const Future<DeviceRegisterResult> r = start(manager.registerDevice(kUser));
    ASSERT_TRUE(r.isReady());
    EXPECT_TRUE(r.result().success);
    EXPECT_EQ(queries.count(kRegister), 1);
    EXPECT_EQ(store.log.filter(QStringLiteral("write device_registered_at")).size(), 1)
        << "the acceptance already stored the registration time";
    EXPECT_TRUE(manager.isRegistered());
    EXPECT_TRUE(manager.heartbeatArmed());
}

TEST_F(DeviceManagerTest, AReplyOfTheWrongShapeRegistersNothing)
{
    queries.reply(kRegister, deviceManagerTestJson(R"({"device_id":7})"));
    const Future<DeviceRegisterResult> r = start(manager.registerDevice(kUser));
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(r.result().error, DeviceRegisterError::networkError);
    EXPECT_EQ(r.result().note, DeviceNote::registrationFailed);
    EXPECT_FALSE(manager.isRegistered());
    EXPECT_FALSE(manager.heartbeatArmed());
}

TEST_F(DeviceManagerTest, LoggingOutDuringRegistrationDropsItsResult)
{
    Completer<void> gate;
    queries.hold(kRegister, gate.future());
    const Future<DeviceRegisterResult> r = start(manager.registerDevice(kUser));
    EXPECT_FALSE(r.isReady());
    start(manager.resetForLogout());
    gate.complete();
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(r.result().error, DeviceRegisterError::unknown);
    EXPECT_EQ(r.result().note, DeviceNote::registrationDropped);
    EXPECT_FALSE(manager.isRegistered());
    EXPECT_FALSE(manager.heartbeatArmed());
    EXPECT_FALSE(store.values.contains(QStringLiteral("user_id")));
    EXPECT_EQ(queries.count(kHeartbeat), 0);
}

TEST_F(DeviceManagerTest, ReRegistrationWithoutAUserFailsAtOnce)
{
    const Future<DeviceRegisterResult> r = manager.reRegister();
    ASSERT_TRUE(r.isReady());
    EXPECT_EQ(r.result().error, DeviceRegisterError::unknown);
    EXPECT_EQ(r.result().note, DeviceNote::noSessionUser);
}

TEST_F(DeviceManagerTest, BindingOnlyHoldsWhileTheCallerStillWantsIt)
{
    bool valid = true;
    EXPECT_TRUE(start(manager.bindUserIfStillValid(kUser, [&] { return valid; })).result());
    EXPECT_EQ(store.values.value(QStringLiteral("user_id")), kUser);

    int asked = 0;
    const Future<bool> late = start(manager.bindUserIfStillValid(QStringLiteral("u-2"), [&] { return ++asked == 1; }));
    EXPECT_FALSE(late.result());
    EXPECT_FALSE(manager.userId());
    EXPECT_FALSE(store.values.contains(QStringLiteral("user_id")));

    EXPECT_FALSE(start(manager.releaseUser(QStringLiteral("someone"))).result());
    manager.bindUser(kUser);
    EXPECT_TRUE(start(manager.releaseUser(kUser)).result());
    EXPECT_FALSE(manager.userId());
}

TEST_F(DeviceManagerTest, ConcurrentListCallsShareOneRequestPerSession)
{
    manager.bindUser(kUser);
    Completer<void> gate;
    queries.hold(kList, gate.future(), deviceManagerTestJson(R"({"max_devices":5,"devices":[{"device_id":"a"}]})"));
    const Future<DeviceListResult> a = manager.deviceList();
    const Future<DeviceListResult> b = manager.deviceList();
    EXPECT_EQ(queries.count(kList), 1);
    EXPECT_EQ(compactJsonStd(queries.calls[0].params), R"({"page":1,"page_size":1000})");
    gate.complete();
    ASSERT_TRUE(a.isReady() && b.isReady());
    EXPECT_EQ(b.result().maxDevices, 5);
    manager.deviceList();
    EXPECT_EQ(queries.count(kList), 2) << "a call after the answer fetches again";
}

TEST_F(DeviceManagerTest, AListAnswerFromAnEndedSessionIsDropped)
{
    manager.bindUser(kUser);
    Completer<void> gate;
    queries.hold(kList, gate.future(), listWith(kDevice));
    const Future<DeviceListResult> r = manager.deviceList();
    manager.bindUser(QStringLiteral("u-2"));
    gate.complete();
    ASSERT_TRUE(r.isReady());
    EXPECT_FALSE(r.result().success);
    EXPECT_EQ(r.result().maxDevices, -1);
    EXPECT_EQ(r.result().note, DeviceNote::listDropped);

    queries.fail(kList, std::make_exception_ptr(std::runtime_error("down")));
    EXPECT_EQ(manager.deviceList().result().note, DeviceNote::listFailed);
    manager.forgetSession();
    EXPECT_EQ(manager.deviceList().result().note, DeviceNote::noSessionUser);
}

TEST_F(DeviceManagerTest, RemovingAnotherDeviceWhileOfflineByLimitRegistersThisOneAgain)
{
    queries.fail(kRegister, verified(3001));
    start(manager.registerDevice(kUser));
    ASSERT_TRUE(manager.deviceLimitReached());

    const Future<DeviceRemoveResult> r = start(manager.removeDevice(QStringLiteral("old-device")));
    ASSERT_TRUE(r.isReady());
    EXPECT_TRUE(r.result().success);
    EXPECT_EQ(compactJsonStd(queries.calls[1].params), R"({"target_device_id":"old-device"})");
    EXPECT_EQ(queries.count(kRegister), 2);
    EXPECT_FALSE(manager.deviceLimitReached());
    EXPECT_TRUE(manager.isRegistered());
    EXPECT_TRUE(manager.heartbeatArmed());
}

TEST_F(DeviceManagerTest, RemovingThisDeviceLeavesTheRegisteredState)
{
    registerWith();
    const Future<DeviceRemoveResult> r = start(manager.removeDevice(kDevice));
    ASSERT_TRUE(r.result().success);
    EXPECT_FALSE(manager.isRegistered());
    EXPECT_FALSE(manager.heartbeatArmed());
    EXPECT_FALSE(store.values.contains(QStringLiteral("device_registered_at")));
    EXPECT_EQ(manager.userId(), kUser);

    queries.fail(kRemove, verified(4004));
    const Future<DeviceRemoveResult> refused = start(manager.removeDevice(QStringLiteral("x")));
    EXPECT_FALSE(refused.result().success);
    EXPECT_EQ(refused.result().message, QStringLiteral("service said 4004"));
    queries.fail(kRemove, std::make_exception_ptr(std::runtime_error("down")));
    EXPECT_FALSE(start(manager.removeDevice(QStringLiteral("x"))).result().message);
}

TEST_F(DeviceManagerTest, NamesTheDeviceFromTheProductAndTheQualifiedHostName)
{
    EXPECT_EQ(start(manager.getDeviceName()).result(), QStringLiteral("Debian GNU/Linux 12 build-host.example.org"));
}

} // namespace
