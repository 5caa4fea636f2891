// The post-start health check in virtual time, and the local port checks on real sockets.

#include "app/connection/core_health_check.h"
#include "app/connection/local_port_checks.h"

#include "tests/support/await_task.h"

#include <gtest/gtest.h>

#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct FakeCore {
    bool running = false;
    int runningCalls = 0;
    std::optional<Json> status;
    std::optional<QString> error;
    QList<int> answering;
    QList<int> probed;
    QList<Duration> probedAt;

    CoreHealthCheck check(VirtualClock& clock)
    {
        CoreHealthCheck::Neighbours n;
        n.coreRunning = [this] {
            ++runningCalls;
            return running;
        };
        n.runtimeStatus = [this] { return status; };
        n.coreError = [this] { return error; };
        n.probePort = [this, &clock](int port) {
            probed.append(port);
            probedAt.append(clock.monotonicNow());
            return Future<bool>::ready(answering.contains(port));
        };
        return CoreHealthCheck(std::move(n), clock);
    }
};

bool runCheck(VirtualClock& clock, CoreHealthCheck& check, const QList<int>& required, const QList<int>& optional)
{
    const Future<bool> result = check.run(required, optional);
    EXPECT_TRUE(runUntilReady(clock, result, std::chrono::seconds(30), Duration(5)));
    return result.result();
}

TEST(CoreHealthCheck, NoValidPortFailsAtOnceWithoutPolling)
{
    VirtualClock clock;
    FakeCore core;
    core.running = true;
    CoreHealthCheck check = core.check(clock);
    const Duration start = clock.monotonicNow();
    EXPECT_FALSE(runCheck(clock, check, { 0, 70000 }, {}));
    EXPECT_EQ(core.runningCalls, 0);
    EXPECT_EQ(clock.monotonicNow(), start);
}

TEST(CoreHealthCheck, PassesOnAnOptionalPortOnlyWhenNoRequiredPortIsValid)
{
    VirtualClock clock;
    FakeCore core;
    core.running = true;
    core.answering = { 21081 };
    CoreHealthCheck check = core.check(clock);
    EXPECT_TRUE(runCheck(clock, check, { -1 }, { 21080, 21081 }));
    EXPECT_EQ(core.probed, (QList<int> { 21080, 21081 }));
}

TEST(CoreHealthCheck, RequiredPortsAreProbedInOrderUntilTheFirstSilentOne)
{
    VirtualClock clock;
    FakeCore core;
    core.running = true;
    core.answering = { 21080, 21082 };
    CoreHealthCheck check = core.check(clock);
    const Future<bool> result = check.run({ 21080, 21081, 21082, 21080 }, { 21081, 9090 });
    clock.runDue();
    QCoreApplication::processEvents();
    // First attempt: 21080 answers, 21081 does not, 21082 is never tried.
    EXPECT_EQ(core.probed, (QList<int> { 21080, 21081 }));
    core.answering.append(21081);
    ASSERT_TRUE(runUntilReady(clock, result, std::chrono::seconds(30), Duration(5)));
    EXPECT_TRUE(result.result());
    EXPECT_EQ(core.probed.mid(2), (QList<int> { 21080, 21081, 21082 }));
    // The second attempt came after the first back-off step of 25 ms.
    EXPECT_EQ(core.probedAt[2] - core.probedAt[0], Duration(25));
}

TEST(CoreHealthCheck, ACoreThatNeverRunsWithoutAnErrorIsPolledForTenSeconds)
{
    VirtualClock clock;
    FakeCore core;
    CoreHealthCheck check = core.check(clock);
    const Duration start = clock.monotonicNow();
    EXPECT_FALSE(runCheck(clock, check, { 21080 }, {}));
    // Polls at 0, 25, 75, 175, 375, 775 ms, then every 500 ms up to 9,775 ms.
    EXPECT_EQ(core.runningCalls, 24);
    EXPECT_EQ(clock.monotonicNow() - start, Duration(10000));
    EXPECT_TRUE(core.probed.isEmpty());
}

TEST(CoreHealthCheck, AStoppedCoreWithAnErrorEndsTheCheckAfterOnePoll)
{
    struct Case {
        std::optional<Json> status;
        std::optional<QString> error;
    };
    const Case cases[] = {
        { Json { { "last_error_class", "fatal_config" } }, std::nullopt },
        { Json { { "last_error_class", "capability_missing" } }, std::nullopt },
        { Json { { "last_error_class", "auth_or_policy" } }, std::nullopt },
        { Json { { "last_error_message", "listener failed to start" } }, std::nullopt },
        { std::nullopt, QStringLiteral("zyn_begin: bad config") },
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        FakeCore core;
        core.status = c.status;
        core.error = c.error;
        CoreHealthCheck check = core.check(clock);
        EXPECT_FALSE(runCheck(clock, check, { 21080 }, {}));
        EXPECT_EQ(core.runningCalls, 1);
    }
    // An unknown class, "null" texts and an empty core error are no reason to give up.
    VirtualClock clock;
    FakeCore core;
    core.status = Json { { "last_error_class", "retryable_warmup" }, { "last_error_message", "null" } };
    core.error = QStringLiteral("  ");
    CoreHealthCheck check = core.check(clock);
    EXPECT_FALSE(runCheck(clock, check, { 21080 }, {}));
    EXPECT_EQ(core.runningCalls, 24);
}

TEST(LocalPortChecks, AHeldPortIsNotFreeAndAnswersAProbe)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const int port = server.serverPort();
    EXPECT_FALSE(LocalPortChecks::isLocalPortFree(port));
    EXPECT_TRUE(awaitFuture(LocalPortChecks::probeLocalPort(port)));
    const auto results = LocalPortChecks::checkLocalPorts({ port, port });
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results[0], std::make_pair(port, false));

    server.close();
    EXPECT_TRUE(LocalPortChecks::isLocalPortFree(port));
    EXPECT_FALSE(awaitFuture(LocalPortChecks::probeLocalPort(port)));
}

TEST(LocalPortChecks, APortHeldOnlyOnIpv6LoopbackIsNotFree)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        GTEST_SKIP() << "no IPv6 here";
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        GTEST_SKIP() << "cannot listen on [::1] here";
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin6_port);
    EXPECT_FALSE(LocalPortChecks::isLocalPortFree(port));
    ::close(fd);
}

} // namespace
