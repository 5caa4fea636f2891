#include <gtest/gtest.h>

#include "devcore/groups/swap/outbound_swapper.h"
#include "fake_engine_host.h"

using devcore::Json;
using devcore::OutboundSwapper;

namespace {

class OutboundSwapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.outbounds["proxy"] = Json { { "t", "p0" }, { "a", "old" } };
        host.outbounds["p2"] = Json { { "t", "p2" }, { "a", "old-public" } };
    }
    FakeEngineHost host;
    OutboundSwapper swapper { [this] { return &host; } };
    std::string error;
};

TEST_F(OutboundSwapperTest, BatchSwapReplacesTheNamedOutboundsAndReportsClosedConnections)
{
    host.displaced = 3;
    Json request = { { "schema_version", 1 },
        { "outbounds", Json::array({ Json { { "t", "p0" }, { "a", "new" } }, Json { { "t", "p2" }, { "a", "new-public" } } }) },
        { "terminate_displaced", true }, { "connection_session_id", "sess-1" } };
    EXPECT_EQ(swapper.swapOutbounds(request.dump(), error), 3) << error;
    EXPECT_EQ(host.outbounds["proxy"]["a"], "new");
    EXPECT_EQ(host.outbounds["proxy"]["connection_session_id"], "sess-1");
    EXPECT_EQ(host.outbounds["p2"]["a"], "new-public");
    EXPECT_TRUE(host.lastTerminate);
    request["terminate_displaced"] = false;
    EXPECT_EQ(swapper.swapOutbounds(request.dump(), error), 0);
}

TEST_F(OutboundSwapperTest, RefusalsNameTheirCode)
{
    auto with = [](Json outbounds) {
        return Json { { "schema_version", 1 }, { "outbounds", outbounds }, { "terminate_displaced", true } }.dump();
    };
    struct Case {
        std::string request;
        const char* error;
    } cases[] = {
        { "nope", "swap_outbounds:invalid_request" },
        { with(Json::array()), "swap_outbounds:invalid_request" },
        { with(Json::array({ Json { { "a", 1 } } })), "swap_outbounds:invalid_outbound" },
        { with(Json::array({ Json { { "t", "p0" } }, Json { { "t", "proxy" } } })), "swap_outbounds:duplicate_tag:proxy" },
        { with(Json::array({ Json { { "t", "p0" }, { "connection_session_id", "x" } } })), "swap_outbounds:invalid_outbound" },
        { with(Json::array({ Json { { "t", "p3" } } })), "swap_outbounds:unknown_tag:p3" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(swapper.swapOutbounds(c.request, error), -1) << c.request;
        EXPECT_EQ(error, c.error) << c.request;
    }
    host.refuseWith = "busy";
    EXPECT_EQ(swapper.swapOutbounds(with(Json::array({ Json { { "t", "p0" } } })), error), -1);
    EXPECT_EQ(error, "swap_outbounds:busy");
    host.refuseWith.clear();
    host.isRunning = false;
    EXPECT_EQ(swapper.swapOutbounds(with(Json::array({ Json { { "t", "p0" } } })), error), -1);
    EXPECT_EQ(error, "swap_outbounds:not_running");
    EXPECT_EQ(host.outbounds["proxy"]["a"], "old");
}

TEST_F(OutboundSwapperTest, WhileTunRunsABatchSwapNeedsItsServersInTheBypass)
{
    std::optional<std::vector<std::string>> bypass = std::vector<std::string> { "203.0.113.1" };
    OutboundSwapper tunSwapper { [this] { return &host; }, [&bypass] { return bypass; } };
    auto swapTo = [](const char* server) {
        const Json outbound { { "t", "p2" }, { "s", { { "sv", Json::array({ Json { { "a", server }, { "p", 443 } } }) } } } };
        return Json { { "schema_version", 1 }, { "outbounds", Json::array({ outbound }) }, { "terminate_displaced", false } }.dump();
    };
    EXPECT_EQ(tunSwapper.swapOutbounds(swapTo("203.0.113.2"), error), -1);
    EXPECT_EQ(error, "swap_outbounds:tun_bypass_missing:203.0.113.2");
    EXPECT_EQ(host.outbounds["p2"]["a"], "old-public");
    bypass->push_back("203.0.113.2");
    EXPECT_EQ(tunSwapper.swapOutbounds(swapTo("203.0.113.2"), error), 0) << error;
    EXPECT_EQ(host.outbounds["p2"]["s"]["sv"][0]["a"], "203.0.113.2");
    // Without TUN nothing is asked of the bypass.
    bypass.reset();
    EXPECT_EQ(tunSwapper.swapOutbounds(swapTo("198.51.100.7"), error), 0) << error;
}

TEST_F(OutboundSwapperTest, SingleSwapNeedsASessionIdAndReloadNeedsARoutingSection)
{
    EXPECT_EQ(swapper.swapOutbound(R"({"t":"p0","a":"new"})", error), -1);
    EXPECT_EQ(swapper.swapOutbound(R"({"t":"p0","a":"new","connection_session_id":"s2"})", error), 0) << error;
    EXPECT_EQ(host.outbounds["proxy"]["a"], "new");
    EXPECT_FALSE(host.lastTerminate);

    EXPECT_EQ(swapper.reloadRouting(R"({"R":{"ds":"as","rl":[]}})", error), 0) << error;
    EXPECT_EQ(host.routing["ds"], "as");
    EXPECT_EQ(swapper.reloadRouting(R"({"rl":[]})", error), -1);
    host.refuseWith = "bad rule 3";
    EXPECT_EQ(swapper.reloadRouting(R"({"R":{"ds":"in","rl":[]}})", error), -1);
    EXPECT_EQ(error, "reload_routing:bad rule 3");
    EXPECT_EQ(host.routing["ds"], "as");
}

} // namespace
