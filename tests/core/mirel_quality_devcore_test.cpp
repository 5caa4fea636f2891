// The multi-path quality feature over devcore: the configuration is subscribed through the
// bindings, devcore measures the relays with real connects, and the status it reports folds
// into the samples the service would get.

#include "app/core/kiln_ffi_bindings.h"
#include "app/egress/mirel_entry_quality.h"
#include "tests/core/core_test_support.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QTcpServer>

TEST(MirelQualityThroughDevcore, AReachableAndAClosedRelayBecomeTheirSamples)
{
    CoreInstall core;
    std::unique_ptr<KilnFfiBindings> bindings = core.loaded();
    ASSERT_TRUE(bindings);
    ASSERT_TRUE(bindings->exports().hasMirel());

    QTcpServer up;
    ASSERT_TRUE(up.listen(QHostAddress::LocalHost, 0));
    quint16 closedPort = 0;
    {
        QTcpServer gone;
        ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
        closedPort = gone.serverPort();
    }
    const Json config = { { "relays",
                              Json::array({ Json { { "relay_id", "up" }, { "address", "127.0.0.1" }, { "port", up.serverPort() } },
                                  Json { { "relay_id", "down" }, { "address", "127.0.0.1" }, { "port", closedPort } } }) },
        { "probe_timeout_ms", 500 } };

    QList<Json> sent;
    MirelEntryQuality quality(MirelEntryQuality::Neighbours {
        [] { return true; },
        [&] { return bindings->isInitialized() && bindings->exports().hasMirel(); },
        [&](const QString& text) { return bindings->mirelSubscribe(text); },
        [&] { return bindings->mirelStatus(); },
        [&] { return std::optional<QString>(compactJsonText(config)); },
        [&](Json samples) {
            sent << samples;
            return Future<void>::ready();
        },
    });
    quality.subscribeMirel();
    // The first round of connects runs on devcore's worker.
    ASSERT_TRUE(waitUntilTrue([&] {
        const std::optional<Json> status = bindings->mirelStatus();
        if (!status)
            return false;
        for (const Json& arm : status->value("arms", Json::array()))
            if (arm.value("successes", 0) + arm.value("failures", 0) < 1)
                return false;
        return status->value("arms", Json::array()).size() == 2;
    }));

    const Future<bool> reported = quality.reportMirelEntryQuality();
    ASSERT_TRUE(reported.isReady());
    EXPECT_TRUE(reported.result());
    ASSERT_EQ(sent.size(), 1);
    const Json& samples = sent[0];
    ASSERT_EQ(samples.size(), 2u) << samples.dump();
    EXPECT_EQ(samples[0]["relay_id"], "up");
    EXPECT_EQ(samples[0]["success"], true);
    EXPECT_EQ(samples[0]["loss_ppm"], 0);
    EXPECT_TRUE(samples[0]["rtt_ms"].is_number_integer()) << samples.dump();
    EXPECT_EQ(samples[1]["relay_id"], "down");
    EXPECT_EQ(samples[1]["success"], false);
    EXPECT_EQ(samples[1]["loss_ppm"], 1000000);
    EXPECT_FALSE(samples[1].contains("rtt_ms"));
    // devcore selects the first relay at a subscription.
    EXPECT_EQ(samples[0]["selected"], true);
    EXPECT_EQ(samples[1]["selected"], false);
}
