#include "tests/core/kiln_core_service_test_support.h"

#include "app/nodes/latency/latency_batch_bypass.h"

namespace {

class LatencyBatchBypassTest : public KilnCoreServiceTest {
protected:
    void SetUp() override { makeService(Core::absent); }

    LatencyBatchBypass bypass()
    {
        LatencyBatchBypassPorts ports;
        ports.filterBypassIps = [](const QStringList& addresses, const QString&) {
            QStringList kept = addresses;
            kept.removeAll(QStringLiteral("127.0.0.1")); // the filter keeps loopback out
            return kept;
        };
        ports.reconcileTunBypass = [this](const QString& reason) {
            reasons << reason;
            seen << (service->network.latencyBatchBypass ? service->network.latencyBatchBypass->size() : 0);
            return Future<void>::ready();
        };
        return LatencyBatchBypass(*service, ports);
    }

    void runTun()
    {
        service->connection.tunnelMode = TunnelMode::tun;
        service->network.nativeTunActive = true;
        service->network.tunBypassSet = QSet<QString> { QStringLiteral("192.0.2.1") };
    }

    QStringList reasons;
    QList<qsizetype> seen;
};

} // namespace

TEST_F(LatencyBatchBypassTest, ExtrasLiveOnlyForTheStep)
{
    runTun();
    service->network.latencyBatchBypass = QSet<QString> { QStringLiteral("198.51.100.9") }; // another batch's
    std::optional<QSet<QString>> during;
    Future<void> run = bypass().extend({ QStringLiteral("192.0.2.1"), QStringLiteral("203.0.113.5"), QStringLiteral("127.0.0.1") }, [&] {
        during = service->network.latencyBatchBypass;
        return Future<void>::failed(std::make_exception_ptr(TimeoutError()));
    });
    ASSERT_TRUE(run.isReady());
    EXPECT_THROW(run.result(), TimeoutError); // the step's failure passes on, after the exit
    EXPECT_EQ(during, (QSet<QString> { QStringLiteral("198.51.100.9"), QStringLiteral("203.0.113.5") }));
    EXPECT_EQ(service->network.latencyBatchBypass, (QSet<QString> { QStringLiteral("198.51.100.9") }));
    EXPECT_EQ(reasons, (QStringList { QStringLiteral("latency-batch-enter"), QStringLiteral("latency-batch-exit") }));
    EXPECT_EQ(seen, (QList<qsizetype> { 2, 1 }));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] latency-batch bypass extension: +1 IPs (total extras=2, baseline=1)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] latency-batch bypass extension exit: -1 IPs (remaining extras=1)")));
}

TEST_F(LatencyBatchBypassTest, OutsideTunNothingIsTouched)
{
    bool ran = false;
    Future<void> run = bypass().extend({ QStringLiteral("203.0.113.5") }, [&] {
        ran = true;
        return Future<void>::ready();
    });
    ASSERT_TRUE(run.isReady());
    run.result();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(reasons.isEmpty());
    EXPECT_FALSE(service->network.latencyBatchBypass.has_value());
    EXPECT_FALSE(log.contains(QStringLiteral("latency-batch bypass")));
}
