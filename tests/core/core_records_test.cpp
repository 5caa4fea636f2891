// Traffic rates, the routing hot reload, start-up recovery and the one-shot records the
// core service reads, the start-up failure texts and the listener ports.

#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/fake_preferences_store.h"

#include "app/core/core_errors.h"
#include "app/core/core_failure_texts.h"
#include "app/core/inbound_listener.h"
#include "app/core/pending_tun_reconnect.h"
#include "app/core/windows_proxy_recovery_owner.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <unistd.h>

namespace {

using namespace loopback;

// Drives the core service, and several small parsers and text helpers beside it, through their
// public calls and checks results, log lines and what the fake ports recorded. Service tests share
// a fixture: a test scripts the core's replies or a port's behaviour, makes the call, waits on the
// returned future and then reads the state. Order matters there, because a script set before the
// engine starts would also govern the start. The remaining tests need no service and mostly run
// tables of inputs against expected outputs, with limits tested on both sides of the boundary.
constexpr qint64 kCoreRecordsTestMiB = 1024LL * 1024;

class CoreRecordsTest : public KilnCoreServiceTest {
protected:
    // Starts the engine through the bindings rather than through the service, so the service does
    // not learn of it and its connected flag is set by hand at the end. An ASSERT that fails in
    // here leaves this helper only; the calling test carries on.
    void connectEngine()
    {
        makeService();
        ASSERT_TRUE(initialize());
        Future<qint64> started = bindings->start(toQString(config({ { "b1", "b1", 0 } }, directOutbound()).dump()));
        ASSERT_TRUE(waitUntilReady(started));
        ASSERT_EQ(started.result(), 0);
        service->setConnected(true);
    }
    // Sets absolute totals in bytes, not increments. The script replaces the whole previous one,
    // so replies scripted earlier for other exports are gone after this call.
    void counters(qint64 up, qint64 down)
    {
        core.script({ { "exports", { { "zyn_qu", { { "rc", up } } }, { "zyn_qd", { { "rc", down } } } } } });
    }
};

TEST_F(CoreRecordsTest, TrafficRatesAnchorFirstAndReanchorWhenCountersGoBack)
{
    makeService();
    counters(0, 0);
    EXPECT_EQ(service->trafficRates(), std::make_pair(0.0, 0.0)); // not connected
    service->setConnected(true);
    EXPECT_EQ(service->trafficRates(), std::make_pair(0.0, 0.0)); // anchors
    advance(Duration(2000));
    counters(1 * kCoreRecordsTestMiB, 10 * kCoreRecordsTestMiB);
    // The pair is download first, then upload, in MiB per second: 10 MiB over 2 s gives 5.0 and 1
    // MiB over 2 s gives 0.5.
    EXPECT_EQ(service->trafficRates(), std::make_pair(5.0, 0.5));
    EXPECT_EQ(service->trafficRates(), std::make_pair(0.0, 0.0)); // no time has passed: baseline kept
    advance(Duration(1000));
    counters(0, 0); // the engine restarted
    EXPECT_EQ(service->trafficRates(), std::make_pair(0.0, 0.0));
    // The logged deltas are new minus baseline, 0 - 1048576 and 0 - 10485760. They also show that
    // the baseline had moved to the totals of the last measured call.
    EXPECT_TRUE(log.contains(
        QStringLiteral("[KilnCore] traffic counter rollback detected (deltaUp=-1048576, deltaDown=-10485760) — re-anchoring baseline")));
    advance(Duration(1000));
    counters(0, 2 * kCoreRecordsTestMiB);
    // 2 MiB in one second counted from the new baseline of zero. Against the old baseline of 10
    // MiB the delta would be negative again and the rate would stay at zero.
    EXPECT_EQ(service->trafficRates(), std::make_pair(2.0, 0.0));
}

TEST_F(CoreRecordsTest, RoutingHotReload)
{
    makeService();
    EXPECT_TRUE(waitUntilReady(service->applyRoutingUpdate()));
    EXPECT_TRUE(ports.routing->builds.isEmpty()); // disconnected: nothing to update, core untouched

    connectEngine();
    ports.routing->routing = CoreRoutingSection { QStringLiteral("in"),
        { CoreRoutingRule { {}, QStringList { QStringLiteral("domain:a.example") }, {}, {}, {}, QStringLiteral("p0"), {} } } };
    Future<bool> ok = service->applyRoutingUpdate();
    ASSERT_TRUE(waitUntilReady(ok));
    EXPECT_TRUE(ok.result()) << log.dump().toStdString();
    // Stops the test here if nothing was built, since the next line indexes the list.
    ASSERT_EQ(ports.routing->builds.size(), 1);
    EXPECT_EQ(ports.routing->builds[0].routeMode, service->appliedRouteMode());
    // Without a lane plan a successful reload leaves no accepted snapshot, which is what separates
    // this run from the next one.
    EXPECT_FALSE(service->acceptedRoutingSnapshot().has_value());
    EXPECT_FALSE(service->connectionLockHeld());

    // With a lane plan the accepted section is kept and the lane event recorded.
    ports.egress->lanePlan = Json { { "pool_id", "pool-a" } };
    ASSERT_TRUE(waitUntilReady(ok = service->applyRoutingUpdate()));
    EXPECT_TRUE(ok.result());
    // The snapshot uses the short wire keys: the section's "in" appears as ds, the rule's domain
    // list as do and its target "p0" as ot. Fields left empty in the rule are absent.
    EXPECT_EQ(service->acceptedRoutingSnapshot(), Json::parse(R"({"ds":"in","rl":[{"tp":"f","do":["domain:a.example"],"ot":"p0"}]})"));
    // One entry after two successful reloads: the earlier one, made without a lane plan, recorded
    // no event.
    EXPECT_EQ(ports.egress->laneEvents, QStringList { QStringLiteral("reload_kept_split") });

    // Rejected by the core: the error is redacted, the live table stays.
    core.script({ { "exports",
        { { "zyn_reload_routing", { { "rc", -1 }, { "last_error", "rule from https://rules.example/list?token=abc bad" } } } } } });
    ASSERT_TRUE(waitUntilReady(ok = service->applyRoutingUpdate()));
    EXPECT_FALSE(ok.result());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Routing candidate rejected; live table preserved: ")));
    // The core's message carried a URL with a token; the host must not reach the log even though
    // the rejection itself is logged.
    EXPECT_FALSE(log.contains(QStringLiteral("rules.example")));

    // The account changes while the rules are fetched: fenced.
    core.script(Json::object());
    // The hook changes the session generation in the middle of the update, after it has begun and
    // before the fetched rules are used. The script was cleared first, so the failure comes from
    // the fence and not from the rejection scripted above.
    ports.routing->duringFetch = [this] { ports.session->generation += 1; };
    ASSERT_TRUE(waitUntilReady(ok = service->applyRoutingUpdate()));
    EXPECT_FALSE(ok.result());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Routing hot reload fenced by account/airport change")));
}

TEST_F(CoreRecordsTest, RepeatedRoutingRequestsCoalesceIntoOneMoreReload)
{
    connectEngine();
    // Holding the connection lock keeps the first request pending, which gives the later two
    // something to queue behind.
    Future<void> held = service->acquireConnectionLock();
    ASSERT_TRUE(held.isReady());
    Future<bool> first = service->applyRoutingUpdate(); // waits for the lock
    Future<bool> second = service->applyRoutingUpdate();
    Future<bool> third = service->applyRoutingUpdate();
    // The third request gets the very future of the second, so both callers see the outcome of one
    // shared reload.
    EXPECT_TRUE(third.sameAs(second));
    service->releaseConnectionLock();
    ASSERT_TRUE(waitUntilReady(first));
    ASSERT_TRUE(waitUntilReady(second));
    EXPECT_TRUE(first.result());
    EXPECT_TRUE(second.result());
    // Three requests, two builds: one for the first request and one for the pair that was merged.
    // A third build would mean that merging had failed.
    EXPECT_EQ(ports.routing->builds.size(), 2);
}

TEST_F(CoreRecordsTest, RoutingReloadNeedsTheCoresAdvertisement)
{
    connectEngine();
    // Scripted after the engine is up, so the start itself runs with the core's usual
    // capabilities. The reply describes other routing features but has no entry for hot reload,
    // and that absence alone must make the update answer false.
    core.script({ { "capabilities",
        { { "routing", { { "schema_version", 1 }, { "ip_if_non_match_supported", true }, { "regex_supported", true } } } } } });
    Future<bool> ok = service->applyRoutingUpdate();
    ASSERT_TRUE(waitUntilReady(ok));
    EXPECT_FALSE(ok.result());
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[KilnCore] Routing update deferred: loaded core does not advertise routing-only hot reload; active tunnel is preserved")));
}

TEST_F(CoreRecordsTest, StartUpRecoveryStaysFailClosedWhenTheProxyCannotBeRestored)
{
    makeService();
    // The first pass has a proxy step that succeeds and serves as the contrast: no error and no
    // cleanup left pending.
    ports.network->recoverProxy = [] { return Future<bool>::ready(true); };
    Future<void> ok = service->recoverDesktopNetworkState();
    ASSERT_TRUE(waitUntilReady(ok));
    EXPECT_FALSE(ok.hasError());
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] recoverOrphanedNativeTun() -> 0 (nothing to recover)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Recovering desktop proxy state from previous session")));
    EXPECT_FALSE(service->cleanupPending());

    // Same service, now with a proxy step that fails. The future must carry the error, and cleanup
    // must stay pending with a retry armed.
    ports.network->recoverProxy = [] {
        return Future<bool>::failed(std::make_exception_ptr(AppError(QStringLiteral("proxy"), QStringLiteral("gsettings failed"))));
    };
    Future<void> failed = service->recoverDesktopNetworkState();
    ASSERT_TRUE(waitUntilReady(failed));
    EXPECT_TRUE(failed.hasError());
    EXPECT_TRUE(service->cleanupPending());
    EXPECT_TRUE(service->cleanupRetryArmed());
    // The user sees this fixed sentence; the underlying "gsettings failed" does not appear in it.
    EXPECT_EQ(
        service->lastError(), QStringLiteral("Previous Windows proxy settings could not be restored. Retry cleanup before connecting."));
    // Exactly one error over both passes, so the successful one reported nothing. The check also
    // guards the first() call below.
    ASSERT_EQ(ports.connection->connectionErrors.size(), 1);
    EXPECT_EQ(ports.connection->connectionErrors.first().second, service->lastError());
}

TEST(PendingTunReconnectTest, StaleForeignAndUnreadableRecordsAreDropped)
{
    const qint64 now = 1767225600000; // 2026-01-01
    const QString key = QStringLiteral("kiln_core_pending_tun_reconnect_v1");
    struct Case {
        const char* name;
        // Unset means the key is not seeded at all, while an empty string is a stored value. The
        // table keeps the two apart: the empty value stays in the store.
        std::optional<QString> stored;
        bool taken;
        // Whether the record is gone afterwards. Records that are refused as stale, foreign or
        // unreadable are removed just like a record that is taken, so they cannot come up again at
        // the next start.
        bool removed;
    } cases[] = {
        { "exactly five minutes", QStringLiteral("{\"createdAt\":%1,\"name\":\"n\"}").arg(now - 300000), true, true },
        { "one millisecond older", QStringLiteral("{\"createdAt\":%1}").arg(now - 300001), false, true },
        { "numeric text time", QStringLiteral("{\"createdAt\":\"%1\"}").arg(now - 1000), true, true },
        { "other airport", QStringLiteral("{\"airportId\":\" OTHER \"}"), false, true },
        { "empty airport", QStringLiteral("{\"airportId\":\"\"}"), true, true },
        { "not an object", QStringLiteral("[1]"), false, true },
        { "not json", QStringLiteral("{"), false, true },
        { "empty", QString(), false, false },
        { "absent", std::nullopt, false, false },
    };
    for (const Case& c : cases) {
        auto store = std::make_shared<FakePreferencesStore>();
        if (c.stored)
            store->seed(key, *c.stored);
        // The age limit is inclusive: now - 300000 is still taken and now - 300001 is not. A
        // record with no createdAt is not treated as stale, and an empty airportId matches
        // whichever airport is asked for.
        Future<std::optional<Json>> f = PendingTunReconnect::take(store, QStringLiteral("AIRPORT_X"), now, [] { return true; });
        ASSERT_TRUE(waitUntilReady(f)) << c.name;
        EXPECT_EQ(f.result().has_value(), c.taken) << c.name;
        // For the absent case the key was never there, so a missing key is the expected state
        // although nothing was removed.
        EXPECT_EQ(!store->contains(key), c.removed || !c.stored) << c.name;
    }
    auto store = std::make_shared<FakePreferencesStore>();
    store->seed(key, QStringLiteral("{}"));
    // When the callback answers false the record is neither returned nor removed, so a later call
    // can still find it.
    Future<std::optional<Json>> unwanted = PendingTunReconnect::take(store, QStringLiteral("A"), now, [] { return false; });
    ASSERT_TRUE(waitUntilReady(unwanted));
    EXPECT_FALSE(unwanted.result().has_value());
    EXPECT_TRUE(store->contains(key));
}

TEST(WindowsProxyRecoveryOwnerTest, PortsAndPlatform)
{
    // A port may be a number or numeric text: "8080" and 1080 both parse.
    EXPECT_EQ(WindowsProxyRecoveryOwner::parse({ { "platform", "windows" }, { "httpPort", "8080" }, { "socksPort", 1080 } }),
        (WindowsProxyRecoveryOwner { 8080, 1080 }));
    // Ports must lie in 1 to 65535 and both must be present. The linux row has valid ports, so the
    // platform alone causes its error.
    struct Case {
        Json value;
        const char* error;
    } cases[] = {
        { { { "platform", "linux" }, { "httpPort", 1 }, { "socksPort", 2 } }, "Missing Windows proxy recovery owner" },
        { Json::array(), "Missing Windows proxy recovery owner" },
        { { { "platform", "windows" }, { "httpPort", 0 }, { "socksPort", 2 } }, "Invalid Windows proxy recovery owner port" },
        { { { "platform", "windows" }, { "httpPort", 65536 }, { "socksPort", 2 } }, "Invalid Windows proxy recovery owner port" },
        { { { "platform", "windows" }, { "httpPort", 80 } }, "Invalid Windows proxy recovery owner port" },
    };
    for (const Case& c : cases) {
        try {
            WindowsProxyRecoveryOwner::parse(c.value);
            // Reached when parse accepted the value; without this line a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << c.error;
        } catch (const CoreFormatError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.error));
        }
    }
}

TEST(StaleConfigSweepTest, RemovesOnlyOurOwnEntriesAndNeverFollowsALink)
{
    QTemporaryDir tmp, outside;
    // The name matches the sweep's prefix on purpose: if the sweep followed the link to it,
    // nothing in the name would protect this file.
    const QString victim = outside.filePath(QStringLiteral("zyn_cfg_keep.json"));
    for (const QString& p : { tmp.filePath(QStringLiteral("zyn_cfg_1.json")), tmp.filePath(QStringLiteral("other.json")), victim }) {
        QFile f(p);
        f.open(QIODevice::WriteOnly);
        f.write("{}");
    }
    QFile::link(victim, tmp.filePath(QStringLiteral("zyn_cfg_link.json")));
    // A link whose target does not exist. A test for existence follows links and would report this
    // entry as missing, yet it must be swept as well.
    QFile::link(tmp.filePath(QStringLiteral("nowhere")), tmp.filePath(QStringLiteral("zyn_cfg_dangling")));
    QDir(tmp.path()).mkdir(QStringLiteral("zyn_cfg_dir"));
    KilnCoreService::sweepStaleCoreConfigFiles(tmp.path());
    // QDir::System is needed to list broken links; without it a leftover dangling link would go
    // unseen and the comparison would still pass.
    QStringList left = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    // other.json stays because it lacks the prefix, and zyn_cfg_dir stays because it is a
    // directory despite having it.
    EXPECT_EQ(left, (QStringList { QStringLiteral("other.json"), QStringLiteral("zyn_cfg_dir") }));
    EXPECT_TRUE(QFileInfo::exists(victim));
    KilnCoreService::sweepStaleCoreConfigFiles(tmp.filePath(QStringLiteral("missing"))); // errors are ignored
}

TEST(StartupFailureTextTest, ClassesFallbacksAndPieces)
{
    using CoreFailureTexts::classifyStartupFailure;
    const QString fallback = QStringLiteral("Kiln core start failed (code: -1)");
    // The Json parameter lets the rows below write a document in plain braces; the result is
    // wrapped as a status that is present, in contrast to std::nullopt.
    auto status = [](Json doc) { return std::optional<Json>(std::move(doc)); };
    // A known class selects its own sentence, with the detail appended if there is one; the status
    // message is preferred to the core's text. An unknown or missing class falls back to the given
    // text plus the pieces found, and a text that occurs in both sources is shown once.
    struct Case {
        const char* name;
        std::optional<QString> core;
        std::optional<Json> status;
        QString expected;
    } cases[] = {
        { "fatal without texts", std::nullopt, status({ { "last_error_class", "fatal_config" } }), fallback },
        { "warmup with core text", QStringLiteral("dial timeout"), status({ { "last_error_class", "retryable_warmup" } }),
            QStringLiteral("Core warmup timed out. Retry this node once. Details: dial timeout") },
        { "warmup bare", std::nullopt, status({ { "last_error_class", "retryable_warmup" } }),
            QStringLiteral("Core warmup timed out. Retry this node once.") },
        { "capability", std::nullopt, status({ { "last_error_class", "capability_missing" } }),
            QStringLiteral("This node requires a capability that is not available in this app version.") },
        { "route, message wins", QStringLiteral("core says"),
            status({ { "last_error_class", "route_fallback_recommended" }, { "last_error_message", "msg" } }),
            QStringLiteral("This route failed. Try another node or route mode. Details: msg") },
        { "policy", std::nullopt, status({ { "last_error_class", "auth_or_policy" } }),
            QStringLiteral("Connection blocked by account, device, or policy state.") },
        { "unknown class, same texts, stage", QStringLiteral("bad cert"),
            status({ { "last_error_class", "other" }, { "last_error_message", "bad cert" },
                { "last_startup_snapshot", { { "stage", "tls" } } } }),
            fallback + QStringLiteral(". bad cert | stage=tls") },
        { "stage with detail", std::nullopt, status({ { "last_startup_snapshot", { { "stage", "dial" }, { "detail", "refused" } } } }),
            fallback + QStringLiteral(". stage=dial (refused)") },
        { "redacted", QStringLiteral("GET https://api.example/x failed"), std::nullopt, fallback + QStringLiteral(". GET ") },
        { "nothing", std::nullopt, std::nullopt, fallback },
    };
    for (const Case& c : cases) {
        const QString text = classifyStartupFailure(c.core, fallback, c.status);
        // This row is picked out by its name, so renaming it would send it to the exact
        // comparison. Only the start is compared, because the wording that replaces the URL is not
        // fixed here.
        if (QLatin1String(c.name) == QLatin1String("redacted")) {
            EXPECT_TRUE(text.startsWith(c.expected)) << text.toStdString();
            EXPECT_FALSE(text.contains(QStringLiteral("api.example"))) << text.toStdString();
        } else {
            EXPECT_EQ(text, c.expected) << c.name;
        }
    }
}

TEST(StartupFailureTextTest, VantrelCodesAndShortErrors)
{
    using namespace CoreFailureTexts;
    EXPECT_EQ(vantrelConfigErrorCode(QStringLiteral("x vantrel outbound: tls.sni required y")), QStringLiteral("vantrel_missing_sni"));
    // Two vantrel errors in one text still give a single code, here the one for the public key.
    EXPECT_EQ(vantrelConfigErrorCode(QStringLiteral("vantrel outbound: tls.publicKey bad; vantrel outbound: no transports available")),
        QStringLiteral("vantrel_publickey_invalid"));
    EXPECT_EQ(
        vantrelConfigErrorCode(QStringLiteral("vantrel outbound: tls.h2InitialWindowSize=9")), QStringLiteral("vantrel_h2_window_oob"));
    EXPECT_FALSE(vantrelConfigErrorCode(QString()).has_value());
    EXPECT_FALSE(vantrelConfigErrorCode(QStringLiteral("something else")).has_value());

    const QString exact(220, QLatin1Char('a'));
    EXPECT_EQ(shortErrorText(exact), exact);
    // The limit is 220 characters before the dots: 221 are cut to 220 and "..." is added, giving
    // 223 in total.
    EXPECT_EQ(shortErrorText(exact + QLatin1Char('b')), exact + QStringLiteral("..."));
    EXPECT_EQ(shortErrorText(QStringLiteral("  a\n\tb   c ")), QStringLiteral("a b c"));
    // For an exception the message is used without the AppError's first argument, and its
    // whitespace is collapsed in the same way.
    EXPECT_EQ(shortErrorText(std::make_exception_ptr(AppError(QStringLiteral("x"), QStringLiteral("state  broke")))),
        QStringLiteral("state broke"));
}

TEST_F(CoreRecordsTest, CoreFailureRecordsAndPorts)
{
    makeService(Core::absent);
    // This failure type is logged but does not become a crash record, unlike the two types below.
    service->recordCoreFailure(QStringLiteral("health_check_failed"), QStringLiteral("ports closed"));
    EXPECT_TRUE(ports.diagnostics->crashes.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Not recording health_check_failed as crash: ports closed")));

    service->recordCoreFailure(QStringLiteral("core_start_failed"), QStringLiteral("m"), QString(2000, QLatin1Char('e')));
    // Exactly 1024 characters is still within the limit and must come through without the
    // truncation mark; the 2000 above are cut to 1024 plus the mark.
    service->recordCoreFailure(QStringLiteral("core_start_timeout"), QStringLiteral("m"), QString(1024, QLatin1Char('e')));
    ASSERT_EQ(ports.diagnostics->crashes.size(), 2);
    const Json& cut = ports.diagnostics->crashes.at(0).extra;
    EXPECT_EQ(ports.diagnostics->crashes.at(0).type, QStringLiteral("kiln_core_failure"));
    EXPECT_EQ(cut["failure_type"], "core_start_failed");
    EXPECT_EQ(cut["socks_port"], 21080);
    EXPECT_EQ(cut["http_port"], 21081);
    EXPECT_EQ(cut["engine"], "kiln_ffi");
    EXPECT_EQ(cut["last_error"], std::string(1024, 'e') + "...[truncated]");
    EXPECT_EQ(ports.diagnostics->crashes.at(1).extra["last_error"], std::string(1024, 'e'));

    const InboundListener mixed { QStringLiteral("mixed"), QStringLiteral("mixed"), QStringLiteral("127.0.0.1"), 21080, false,
        QStringLiteral("none") };
    const InboundListener extra { QStringLiteral("x"), QStringLiteral("b2"), QStringLiteral("127.0.0.1"), 30000, false,
        QStringLiteral("none") };
    // Listener ports come first in the order given, with repeats dropped, then the service's own
    // ports that are not yet in the list: 30000, 21080 from mixed, and 21081 added at the end.
    EXPECT_EQ(service->requiredListenerPorts({ extra, mixed, extra }), (QList<int> { 30000, 21080, 21081 }));
    // The HTTP port comes before the SOCKS port here, the reverse of their numeric order.
    EXPECT_EQ(service->localProxyPorts(), (QList<int> { 21081, 21080 }));
    EXPECT_FALSE(KilnCoreService::rejectTransactionalEgressEnqueue(QStringLiteral("scope changed")));
}

TEST(InboundListenerTest, OnlyWellTypedListenersInRange)
{
    const Json good = { { "tag", "socks-in" }, { "protocol", "socks" }, { "addr", "127.0.0.1" }, { "port", 21080 }, { "udp", false },
        { "security", "none" } };
    const std::optional<InboundListener> l = InboundListener::fromJson(good);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->toString(), QStringLiteral("InboundListener(tag=socks-in, protocol=socks, 127.0.0.1:21080, udp=false, security=none)"));
    EXPECT_EQ(l->shortForm(), QStringLiteral("socks-in@127.0.0.1:21080(socks)"));
    // Changes one field of a valid listener, so a refusal can be put down to that field alone.
    auto with = [&good](const char* key, Json value) {
        Json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    EXPECT_FALSE(InboundListener::fromJson(with("port", 0)));
    EXPECT_FALSE(InboundListener::fromJson(with("port", 65536)));
    // Types are strict here: a port given as text is refused, although the recovery owner's parser
    // accepts one.
    EXPECT_FALSE(InboundListener::fromJson(with("port", "21080")));
    EXPECT_FALSE(InboundListener::fromJson(with("udp", "true")));
    EXPECT_FALSE(InboundListener::fromJson(with("tag", 5)));
    EXPECT_TRUE(InboundListener::fromJson(with("port", 65535)));
    EXPECT_FALSE(InboundListener::fromJson(Json::array()));
}

} // namespace
