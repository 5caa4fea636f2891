#include "app/egress/entry_lane_health.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

constexpr qint64 kT0 = 1767225600000LL; // 2026-01-01T00:00:00Z

QString report(const char* tag, qint64 up, qint64 down, std::optional<bool> healthy = std::nullopt, const char* scope = "7")
{
    Json r { { "schema_version", 1 }, { "outbound_tag", tag }, { "scope_id", scope }, { "upload_bytes", up }, { "download_bytes", down },
        { "connection_session_id", "s-1" } };
    if (healthy)
        r["breaker"] = Json { { "healthy", *healthy } };
    return compactJsonText(r);
}

Json flow(const char* id, int revision, const char* tag, const char* host, const char* reason, qint64 closedAt, qint64 bytesDown = 0)
{
    return Json { { "flow_id", id }, { "record_revision", revision }, { "outbound_tag", tag }, { "target_host", host },
        { "close_reason", reason }, { "bytes_down", bytesDown }, { "close_unix_ms", closedAt }, { "duration_ms", 100 } };
}

QString flows(Json list = Json::array())
{
    return compactJsonText(Json { { "flows", std::move(list) } });
}

QStringList codes(const std::optional<LaneHealthVerdict>& verdict)
{
    QStringList out;
    if (verdict)
        for (const LaneHealthAction& a : verdict->actions)
            out << a.code;
    return out;
}

// A monitor that just started: reset, then one quiet tick on both lanes.
class LaneHealthTest : public ::testing::Test {
protected:
    LaneHealthTest() { health.reset(kT0, true); }

    std::optional<LaneHealthVerdict> tick(qint64 at, const QString& dedicated, const QString& publicLane, const QString& flowList = flows())
    {
        return health.evaluate(dedicated, at, publicLane, flowList);
    }

    EntryLaneHealth health;
};

TEST_F(LaneHealthTest, MalformedTelemetryIsNoVerdictAndChangesNothing)
{
    struct Case {
        const char* name;
        QString dedicated;
        QString publicLane;
        QString flowList;
    };
    const Case cases[] = {
        { "schema 2", report("proxy", 0, 0).replace(QStringLiteral("\"schema_version\":1"), QStringLiteral("\"schema_version\":2")),
            report("p2", 0, 0), flows() },
        { "wrong tag", report("p0", 0, 0), report("p2", 0, 0), flows() },
        { "scope with a leading zero", report("proxy", 0, 0, std::nullopt, "07"), report("p2", 0, 0), flows() },
        { "negative counter", report("proxy", -1, 0), report("p2", 0, 0), flows() },
        { "not JSON", QStringLiteral("{"), report("p2", 0, 0), flows() },
        { "flows without a list", report("proxy", 0, 0), report("p2", 0, 0), QStringLiteral("{\"flows\":{}}") },
        { "flows not JSON", report("proxy", 0, 0), report("p2", 0, 0), QStringLiteral("[") },
    };
    for (const Case& c : cases)
        EXPECT_FALSE(tick(kT0 + 1000, c.dedicated, c.publicLane, c.flowList)) << c.name;
    // Nothing was kept: the next good tick is a first tick (no previous sample, no code).
    EXPECT_TRUE(codes(tick(kT0 + 2000, report("proxy", 0, 0, false), report("p2", 0, 0, false))).isEmpty());
}

TEST_F(LaneHealthTest, TheFirstTickAfterAResetOnlyTakesTheBaseline)
{
    // Unhealthy breaker and a large upload without download: no previous sample, no code.
    EXPECT_TRUE(codes(tick(kT0 + 5000, report("proxy", 100000, 0, false), report("p2", 100000, 0, false))).isEmpty());
    // From here the baseline counts: 10 s later the same counters with 8192 more up are a blackhole.
    EXPECT_EQ(codes(tick(kT0 + 15000, report("proxy", 108192, 0), report("p2", 100000, 0))),
        QStringList { QStringLiteral("lane_blackhole_dedicated") });
}

TEST_F(LaneHealthTest, BlackholeNeedsTenSecondsAndEightKilobytesUp)
{
    struct Case {
        const char* name;
        qint64 afterMs;
        qint64 uploaded;
        qint64 downloaded;
        bool blackhole;
    };
    const Case cases[] = {
        { "9 s", 9000, 8192, 0, false },
        { "10 s", 10000, 8192, 0, true },
        { "10 s, 8191 bytes", 10000, 8191, 0, false },
        { "10 s, some download", 10000, 8192, 1, false },
    };
    for (const Case& c : cases) {
        EntryLaneHealth h;
        h.reset(kT0, true);
        ASSERT_TRUE(h.evaluate(report("proxy", 0, 0), kT0, report("p2", 500, 0), flows()));
        // The intermediate tick keeps the counters as they were.
        ASSERT_TRUE(h.evaluate(report("proxy", 0, 0), kT0 + 5000, report("p2", 500, 0), flows()));
        const auto verdict = h.evaluate(report("proxy", 0, 0), kT0 + c.afterMs, report("p2", 500 + c.uploaded, c.downloaded), flows());
        EXPECT_EQ(codes(verdict), c.blackhole ? QStringList { QStringLiteral("lane_blackhole_public") } : QStringList {}) << c.name;
    }
}

TEST_F(LaneHealthTest, ABlackholeRepeatsAtEveryTickUntilTheDownloadMoves)
{
    ASSERT_TRUE(tick(kT0, report("proxy", 0, 0), report("p2", 0, 0)));
    EXPECT_EQ(
        codes(tick(kT0 + 10000, report("proxy", 9000, 0), report("p2", 0, 0))), QStringList { QStringLiteral("lane_blackhole_dedicated") });
    EXPECT_EQ(
        codes(tick(kT0 + 15000, report("proxy", 9500, 0), report("p2", 0, 0))), QStringList { QStringLiteral("lane_blackhole_dedicated") });
    EXPECT_TRUE(codes(tick(kT0 + 20000, report("proxy", 9500, 10), report("p2", 0, 0))).isEmpty());
    // The baseline moved with the download: another 10 s are needed.
    EXPECT_TRUE(codes(tick(kT0 + 25000, report("proxy", 20000, 10), report("p2", 0, 0))).isEmpty());
}

TEST_F(LaneHealthTest, FailedFlowsCountFromThreeTowardsTwoHosts)
{
    struct Case {
        const char* name;
        Json list;
        QStringList expected;
    };
    const qint64 at = kT0 + 4000;
    const Case cases[] = {
        { "2 failed flows, 2 hosts",
            Json::array({ flow("a", 1, "proxy", "x.example", "outbound_connect_refused", at),
                flow("b", 1, "proxy", "y.example", "tls_handshake_failed", at) }),
            {} },
        { "3 failed flows, 1 host",
            Json::array({ flow("a", 1, "proxy", "x.example", "outbound_connect_refused", at),
                flow("b", 1, "proxy", "x.example", "outbound_connect_timeout", at),
                flow("c", 1, "proxy", "x.example", "first_byte_timeout", at) }),
            {} },
        { "3 failed flows, 2 hosts",
            Json::array({ flow("a", 1, "proxy", "x.example", "outbound_connect_refused", at),
                flow("b", 1, "proxy", "y.example", "outbound_connect_failed", at),
                flow("c", 1, "proxy", "x.example", "protocol_handshake_failed", at) }),
            { QStringLiteral("lane_fail_dedicated") } },
        { "3 failed flows, 2 hosts, one flow downloaded",
            Json::array({ flow("a", 1, "p2", "x.example", "outbound_connect_refused", at),
                flow("b", 1, "p2", "y.example", "outbound_connect_failed", at), flow("c", 1, "p2", "x.example", "tls_handshake_failed", at),
                flow("d", 1, "p2", "z.example", "eof", at, 4096) }),
            {} },
        { "3 failed flows, 2 hosts, other close reasons",
            Json::array({ flow("a", 1, "p2", "x.example", "eof", at), flow("b", 1, "p2", "y.example", "idle_timeout", at),
                flow("c", 1, "p2", "x.example", "client_closed", at) }),
            {} },
        { "3 failed public flows, 2 hosts",
            Json::array({ flow("a", 1, "p2", "x.example", "outbound_connect_refused", at),
                flow("b", 1, "p2", "y.example", "outbound_connect_failed", at),
                flow("c", 1, "p2", "x.example", "tls_handshake_failed", at) }),
            { QStringLiteral("lane_fail_public") } },
    };
    for (const Case& c : cases) {
        EntryLaneHealth h;
        h.reset(kT0, true);
        ASSERT_TRUE(h.evaluate(report("proxy", 0, 0), kT0 + 1000, report("p2", 0, 0), flows()));
        EXPECT_EQ(codes(h.evaluate(report("proxy", 0, 0), kT0 + 5000, report("p2", 0, 0), flows(c.list))), c.expected) << c.name;
    }
}

TEST_F(LaneHealthTest, AFlowNeverCountsTwice)
{
    const qint64 at = kT0 + 4000;
    const Json failing = Json::array({ flow("a", 1, "proxy", "x.example", "outbound_connect_refused", at),
        flow("b", 1, "proxy", "y.example", "outbound_connect_failed", at) });
    ASSERT_TRUE(tick(kT0 + 5000, report("proxy", 0, 0), report("p2", 0, 0), flows(failing)));
    // The same two flows again, with the same revision, and one new failure: still only 3 in
    // all, so the third makes the code once.
    Json again = failing;
    again.push_back(flow("c", 1, "proxy", "x.example", "first_byte_timeout", kT0 + 9000));
    EXPECT_EQ(codes(tick(kT0 + 10000, report("proxy", 0, 0), report("p2", 0, 0), flows(again))),
        QStringList { QStringLiteral("lane_fail_dedicated") });

    // The same revision reported at a later tick stays counted once: a lane with 2 recorded
    // failures does not reach 3 through repeats.
    EntryLaneHealth h;
    h.reset(kT0, true);
    const Json two = Json::array({ flow("a", 1, "p2", "x.example", "outbound_connect_refused", at),
        flow("b", 1, "p2", "y.example", "outbound_connect_failed", at) });
    for (qint64 t : { kT0 + 5000, kT0 + 10000, kT0 + 15000 })
        EXPECT_TRUE(codes(h.evaluate(report("proxy", 0, 0), t, report("p2", 0, 0), flows(two))).isEmpty()) << t;
}

TEST_F(LaneHealthTest, FlowsClosedBeforeTheResetOrSeenBeforeItAreIgnored)
{
    EntryLaneHealth h;
    h.reset(kT0 + 10000, true);
    const Json early = Json::array({ flow("a", 1, "proxy", "x.example", "outbound_connect_refused", kT0 + 9000),
        flow("b", 1, "proxy", "y.example", "outbound_connect_failed", kT0 + 9500),
        flow("c", 1, "proxy", "x.example", "first_byte_timeout", kT0 + 9900) });
    EXPECT_TRUE(codes(h.evaluate(report("proxy", 0, 0), kT0 + 12000, report("p2", 0, 0), flows(early))).isEmpty());

    // Counted before a restart of the monitor (keep history): never again, even with a new revision.
    EntryLaneHealth kept;
    kept.reset(kT0, true);
    const Json counted = Json::array({ flow("a", 1, "p2", "x.example", "outbound_connect_refused", kT0 + 4000),
        flow("b", 1, "p2", "y.example", "outbound_connect_failed", kT0 + 4000) });
    ASSERT_TRUE(kept.evaluate(report("proxy", 0, 0), kT0 + 5000, report("p2", 0, 0), flows(counted)));
    kept.reset(std::nullopt, true);
    Json replayed = Json::array({ flow("a", 2, "p2", "x.example", "outbound_connect_refused", kT0 + 6000),
        flow("b", 2, "p2", "y.example", "outbound_connect_failed", kT0 + 6000),
        flow("c", 1, "p2", "x.example", "tls_handshake_failed", kT0 + 6000) });
    EXPECT_TRUE(codes(kept.evaluate(report("proxy", 0, 0), kT0 + 7000, report("p2", 0, 0), flows(replayed))).isEmpty());
}

TEST_F(LaneHealthTest, TheBreakerMustStayOpenForTwoTicksWithoutDownload)
{
    ASSERT_TRUE(tick(kT0, report("proxy", 0, 0), report("p2", 0, 0)));
    EXPECT_TRUE(codes(tick(kT0 + 5000, report("proxy", 0, 0, false), report("p2", 0, 0))).isEmpty());
    EXPECT_EQ(codes(tick(kT0 + 6000, report("proxy", 0, 0, false), report("p2", 0, 0))),
        QStringList { QStringLiteral("lane_breaker_open_dedicated") });
    // A tick without a breaker state resets the streak.
    EXPECT_TRUE(codes(tick(kT0 + 7000, report("proxy", 0, 0), report("p2", 0, 0))).isEmpty());
    EXPECT_TRUE(codes(tick(kT0 + 8000, report("proxy", 0, 0, false), report("p2", 0, 0))).isEmpty());
    // Unhealthy twice but downloading: no code.
    EXPECT_TRUE(codes(tick(kT0 + 9000, report("proxy", 0, 50, false), report("p2", 0, 0))).isEmpty());
}

TEST_F(LaneHealthTest, ANewScopeOrASmallerCounterStartsTheLaneOver)
{
    for (const QString& next : { report("proxy", 9000, 0, false, "8"), report("proxy", 100, 0, false) }) {
        EntryLaneHealth h;
        h.reset(kT0, true);
        ASSERT_TRUE(h.evaluate(report("proxy", 500, 0, false), kT0, report("p2", 0, 0), flows()));
        EXPECT_TRUE(codes(h.evaluate(next, kT0 + 11000, report("p2", 0, 0), flows())).isEmpty()) << next.toStdString();
    }
}

TEST_F(LaneHealthTest, ThePublicLaneProgressWhenItsDownloadGrows)
{
    ASSERT_TRUE(tick(kT0, report("proxy", 0, 0), report("p2", 0, 10)));
    EXPECT_TRUE(tick(kT0 + 5000, report("proxy", 0, 0), report("p2", 0, 11))->publicLaneProgressed);
    EXPECT_FALSE(tick(kT0 + 10000, report("proxy", 0, 0), report("p2", 0, 11))->publicLaneProgressed);
}

TEST_F(LaneHealthTest, ThreeDisruptiveSwapsWithinTenMinutesSuppressTheLane)
{
    struct Case {
        const char* name;
        QList<qint64> disruptiveAt;
        bool suppressed;
    };
    const Case cases[] = {
        { "3 within 600 s", { 0, 60000, 120000 }, true },
        { "3 spread over 600 s", { 0, 300000, 600000 }, false },
        { "2 within 600 s", { 0, 60000 }, false },
    };
    for (const Case& c : cases) {
        EntryLaneHealth h;
        h.reset(kT0, true);
        for (qint64 at : c.disruptiveAt)
            EXPECT_TRUE(h.recordSwap(EntryLaneKind::public_, kT0 + at, false, LaneSwapKind::disruptive)) << c.name;
        EXPECT_EQ(h.isSuppressed(EntryLaneKind::public_), c.suppressed) << c.name;
        EXPECT_FALSE(h.isSuppressed(EntryLaneKind::dedicated)) << c.name;
    }
    // Failback swaps never suppress, but they start the 60 s interval.
    EntryLaneHealth h;
    for (qint64 at : { 0, 60000, 120000, 180000 })
        EXPECT_TRUE(h.recordSwap(EntryLaneKind::dedicated, kT0 + at, false, LaneSwapKind::failback));
    EXPECT_FALSE(h.isSuppressed(EntryLaneKind::dedicated));
    EXPECT_FALSE(h.canSwapNow(EntryLaneKind::dedicated, kT0 + 180000 + 59999));
    EXPECT_TRUE(h.canSwapNow(EntryLaneKind::dedicated, kT0 + 180000 + 60000));
    EXPECT_FALSE(h.recordSwap(EntryLaneKind::dedicated, kT0 + 200000, false, LaneSwapKind::disruptive));
    EXPECT_TRUE(h.recordSwap(EntryLaneKind::dedicated, kT0 + 200000, true, LaneSwapKind::disruptive));
    // A suppressed lane takes no further swap until the reset.
    EntryLaneHealth s;
    for (qint64 at : { 0, 1, 2 })
        s.recordSwap(EntryLaneKind::public_, kT0 + at, true, LaneSwapKind::disruptive);
    EXPECT_FALSE(s.recordSwap(EntryLaneKind::public_, kT0 + 700000, true, LaneSwapKind::disruptive));
    EXPECT_FALSE(s.canSwapNow(EntryLaneKind::public_, kT0 + 700000));
    s.reset(std::nullopt, false);
    EXPECT_TRUE(s.canSwapNow(EntryLaneKind::public_, kT0 + 700000));
}

TEST_F(LaneHealthTest, ASwappedLaneIgnoresFlowsThatStartedBeforeTheSwap)
{
    health.markSwapped(EntryLaneKind::dedicated, kT0 + 3000);
    // Flows closing after the swap but started 100 ms before it.
    const Json old = Json::array({ flow("a", 1, "proxy", "x.example", "outbound_connect_refused", kT0 + 3050),
        flow("b", 1, "proxy", "y.example", "outbound_connect_failed", kT0 + 3060),
        flow("c", 1, "proxy", "x.example", "tls_handshake_failed", kT0 + 3070) });
    EXPECT_TRUE(codes(tick(kT0 + 5000, report("proxy", 0, 0), report("p2", 0, 0), flows(old))).isEmpty());
}

TEST_F(LaneHealthTest, ALatchHoldsForItsTargetOnly)
{
    const std::optional<QString> entry = QStringLiteral("10.0.0.3|443");
    EXPECT_TRUE(health.latchCollapse(EntryLaneKind::public_, std::nullopt, QStringLiteral("10.0.0.1|443")));
    EXPECT_FALSE(health.latchCollapse(EntryLaneKind::public_, std::nullopt, QStringLiteral("10.0.0.1|443")));
    EXPECT_TRUE(health.isLatched(EntryLaneKind::public_, std::nullopt, QStringLiteral("10.0.0.1|443")));
    EXPECT_FALSE(health.isLatched(EntryLaneKind::dedicated, std::nullopt, QStringLiteral("10.0.0.1|443")));
    // Another target removes the latch.
    EXPECT_FALSE(health.isLatched(EntryLaneKind::public_, entry, QStringLiteral("10.0.0.1|443")));
    EXPECT_FALSE(health.isLatched(EntryLaneKind::public_, std::nullopt, QStringLiteral("10.0.0.1|443")));
    // A stale latch goes when the split plans another member.
    health.latchCollapse(EntryLaneKind::dedicated, entry, QStringLiteral("10.0.0.2|443"));
    health.dropStaleLatch(EntryLaneKind::dedicated, entry);
    EXPECT_TRUE(health.isLatched(EntryLaneKind::dedicated, entry, QStringLiteral("10.0.0.2|443")));
    health.dropStaleLatch(EntryLaneKind::dedicated, QStringLiteral("10.0.0.5|443"));
    EXPECT_FALSE(health.isLatched(EntryLaneKind::dedicated, entry, QStringLiteral("10.0.0.2|443")));
}

} // namespace
