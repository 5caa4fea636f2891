#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devcore/groups/multipath/multipath_quality.h"

using devcore::Json;
using devcore::MultipathQuality;

namespace {

// A listening loopback socket (connects complete in the kernel backlog) and a port that stays
// bound without listening, so connects to it are refused.
struct LoopbackPorts {
    int listener = -1;
    int openPort = 0;
    int closedPort = 0;

    LoopbackPorts()
    {
        listener = bindAny(openPort);
        ::listen(listener, 16);
        closedHolder = bindAny(closedPort); // bound, never listening: connects are refused
    }
    ~LoopbackPorts()
    {
        ::close(listener);
        ::close(closedHolder);
    }
    int closedHolder = -1;

    static int bindAny(int& port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        return fd;
    }
};

TEST(MultipathQuality, ArmsCountRealConnectsAndSwitchSelectsTheWorkingRelay)
{
    LoopbackPorts ports;
    MultipathQuality mirel;
    std::string error;
    EXPECT_EQ(mirel.switchRelay(error), -1) << "nothing to switch before a subscription";
    Json config = { { "relays",
                        Json::array({ Json { { "relay_id", "dead" }, { "address", "127.0.0.1" }, { "port", ports.closedPort } },
                            Json { { "relay_id", "live" }, { "address", "127.0.0.1" }, { "port", ports.openPort } } }) },
        { "probe_timeout_ms", 500 } };
    ASSERT_EQ(mirel.subscribe(config.dump(), error), 0) << error;
    mirel.waitIdle();
    Json status = mirel.status();
    EXPECT_EQ(status["subscribed"], true);
    ASSERT_EQ(status["arms"].size(), 2u);
    Json dead = status["arms"][0], live = status["arms"][1];
    EXPECT_EQ(dead["relay_id"], "dead");
    EXPECT_EQ(dead["successes"], 0);
    EXPECT_EQ(dead["failures"], 1);
    EXPECT_FALSE(dead.contains("avg_latency_ms"));
    EXPECT_EQ(dead["selected"], true) << "the first relay is selected until a switch measures";
    EXPECT_EQ(live["successes"], 1);
    EXPECT_GT(live["avg_latency_ms"].get<double>(), 0.0);

    ASSERT_EQ(mirel.switchRelay(error), 0);
    mirel.waitIdle();
    status = mirel.status();
    EXPECT_EQ(status["selected_relay_id"], "live");
    EXPECT_EQ(status["arms"][1]["selected"], true);
    EXPECT_EQ(status["arms"][1]["successes"], 2);
    EXPECT_EQ(status["arms"][0]["failures"], 2);
}

TEST(MultipathQuality, MalformedConfigsAreRefused)
{
    MultipathQuality mirel;
    std::string error;
    for (const char* bad : { "", "[]", R"({"relays":[]})", R"({"relays":[{"relay_id":"a","address":"x","port":0}]})",
             R"({"relays":[{"address":"x","port":1}]})", R"({"relays":[{"relay_id":"a","address":"x","port":1}],"probe_timeout_ms":0})" }) {
        EXPECT_EQ(mirel.subscribe(bad, error), -1) << bad;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(mirel.status()["subscribed"], false);
}

} // namespace
