#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "devcore/groups/tun/tun_simulator.h"
#include "temp_dir.h"

using devcore::Json;
using devcore::TunSimulator;

namespace {

class TunSimulatorTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir = makeTempDir("tun");
    bool engineRunning = true;
    std::string error;
};

TEST_F(TunSimulatorTest, StartUpdateStopKeepTheBypassListAndTheDataPlaneState)
{
    TunSimulator tun([this] { return dir; }, [this] { return engineRunning; });
    EXPECT_EQ(tun.dataPlaneBlock()["state"], "inactive");
    EXPECT_EQ(tun.updateBypass(R"(["1.2.3.4"])", error), -1) << "nothing to update before a start";
    engineRunning = false;
    EXPECT_EQ(tun.start("[]", error), -1);
    EXPECT_EQ(error, "tun_start:engine_not_running");
    engineRunning = true;
    ASSERT_EQ(tun.start(R"(["1.2.3.4","5.6.7.8"])", error), 0) << error;
    EXPECT_EQ(tun.bypass(), (std::vector<std::string> { "1.2.3.4", "5.6.7.8" }));
    Json block = tun.dataPlaneBlock();
    EXPECT_EQ(block["schema_version"], 1);
    EXPECT_EQ(block["state"], "running");
    EXPECT_EQ(block["data_plane"], "simulated");
    EXPECT_EQ(tun.probe()["can_start"], false);
    EXPECT_EQ(tun.start("[]", error), -1);

    ASSERT_EQ(tun.updateBypass(R"(["9.9.9.9"])", error), 0);
    EXPECT_EQ(tun.bypass(), std::vector<std::string> { "9.9.9.9" });
    for (const char* bad : { R"(["::1"])", R"(["1.2.3.4/24"])", R"(["01.2.3.4"])", R"([5])", R"({"a":1})" }) {
        EXPECT_EQ(tun.updateBypass(bad, error), -1) << bad;
        EXPECT_EQ(tun.bypass(), std::vector<std::string> { "9.9.9.9" }) << "a refused list leaves the live one";
    }
    tun.stop();
    EXPECT_FALSE(tun.active());
    EXPECT_EQ(tun.probe()["can_start"], true);
}

TEST_F(TunSimulatorTest, AsyncStartIsPendingThenStartedAndForgottenTasksAreUnknown)
{
    TunSimulator tun([this] { return dir; }, [this] { return engineRunning; });
    int64_t task = tun.startAsync(R"(["1.1.1.1"])", 150, false, error);
    ASSERT_GT(task, 0);
    EXPECT_EQ(tun.startStatus(task, error), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int32_t status = 0;
    while (status == 0 && std::chrono::steady_clock::now() < deadline) {
        tun.healthWait(tun.healthWait(0, 0), 10); // a bounded pause on the simulator's own signal
        status = tun.startStatus(task, error);
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(tun.active());
    tun.forget(task);
    EXPECT_EQ(tun.startStatus(task, error), -2);

    tun.stop();
    int64_t failing = tun.startAsync("[]", 0, true, error);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tun.startStatus(failing, error) == 0 && std::chrono::steady_clock::now() < deadline)
        tun.healthWait(tun.healthWait(0, 0), 10);
    EXPECT_EQ(tun.startStatus(failing, error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(tun.startAsync("[1]", 0, false, error), -1);
}

TEST_F(TunSimulatorTest, HealthWaitReturnsOnAFaultOrAtTheTimeout)
{
    TunSimulator tun([this] { return dir; }, [this] { return engineRunning; });
    ASSERT_EQ(tun.start("[]", error), 0);
    uint64_t baseline = tun.healthWait(0, 0);
    EXPECT_EQ(tun.healthWait(baseline, 20), baseline) << "no fault, the wait times out unchanged";
    auto waiter = std::async(std::launch::async, [&] { return tun.healthWait(baseline, 10000); });
    tun.injectFault("wintun adapter vanished");
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), baseline + 1);
    Json block = tun.dataPlaneBlock();
    EXPECT_EQ(block["state"], "failed");
    EXPECT_EQ(block["error"], "wintun adapter vanished");
}

TEST_F(TunSimulatorTest, RoutesLeftByAnUncleanExitAreRecoveredOnce)
{
    {
        TunSimulator crashed([this] { return dir; }, [this] { return engineRunning; });
        ASSERT_EQ(crashed.start(R"(["1.1.1.1","2.2.2.2","3.3.3.3"])", error), 0);
        // The process "ends" without stop().
    }
    TunSimulator next([this] { return dir; }, [this] { return engineRunning; });
    EXPECT_EQ(next.recoverOrphans(error), 3);
    EXPECT_EQ(next.recoverOrphans(error), 0);

    ASSERT_EQ(next.start(R"(["1.1.1.1"])", error), 0);
    next.stop();
    EXPECT_EQ(TunSimulator([this] { return dir; }, [this] { return engineRunning; }).recoverOrphans(error), 0)
        << "a clean stop leaves nothing behind";
}

} // namespace
