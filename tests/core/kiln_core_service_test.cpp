// The core service's state, lock and flags, its initialisation and data mirror, and the
// runtime status and contract.

#include "tests/core/kiln_core_service_test_support.h"
#include "tests/support/kiln_core_service_peer.h"

#include "app/core/core_document_readers.h"
#include "app/core/core_path_resolver.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSignalSpy>

namespace {

TEST_F(KilnCoreServiceTest, ASecondLockHolderWaitsForTheFirst)
{
    makeService(Core::absent);
    service->releaseConnectionLock(); // nobody holds it: nothing happens
    Future<void> first = service->acquireConnectionLock();
    ASSERT_TRUE(first.isReady());
    Future<void> second = service->acquireConnectionLock();
    EXPECT_FALSE(second.isReady());
    service->releaseConnectionLock();
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(service->connectionLockHeld());
    service->releaseConnectionLock();
    EXPECT_FALSE(service->connectionLockHeld());
}

TEST_F(KilnCoreServiceTest, FlagsPublishOnlyTheirChanges)
{
    makeService(Core::absent);
    QSignalSpy connecting(service.get(), &KilnCoreService::connectingChanged);
    QSignalSpy failClosed(service.get(), &KilnCoreService::failClosedChanged);
    service->setConnecting(false);
    EXPECT_EQ(connecting.count(), 0);
    service->setConnecting(true);
    service->setConnecting(true);
    EXPECT_EQ(connecting.count(), 1);

    service->clearFailClosed(QStringLiteral("user disconnect"));
    EXPECT_EQ(failClosed.count(), 0);
    EXPECT_FALSE(log.contains(QStringLiteral("fail-closed cleared")));
    service->setFailClosed(true);
    service->clearFailClosed(QStringLiteral("tunnel restored"));
    EXPECT_EQ(failClosed.count(), 2);
    EXPECT_FALSE(service->failClosed());
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] fail-closed cleared: tunnel restored")));
}

TEST_F(KilnCoreServiceTest, SerialLockPassesAFailureOnAndGoesOn)
{
    SerialLock lock;
    Completer<int> gate;
    Future<int> first = lock.run<int>([gate] { return gate.future(); });
    Future<int> failing
        = lock.run<int>([] { return Future<int>::failed(std::make_exception_ptr(AppError(QStringLiteral("x"), QStringLiteral("boom")))); });
    bool thirdRan = false;
    Future<int> third = lock.run<int>([&thirdRan] {
        thirdRan = true;
        return Future<int>::ready(3);
    });
    EXPECT_EQ(lock.pending(), 3);
    EXPECT_FALSE(thirdRan);
    gate.complete(1);
    EXPECT_EQ(first.result(), 1);
    EXPECT_THROW(failing.result(), AppError);
    EXPECT_EQ(third.result(), 3);
    EXPECT_EQ(lock.pending(), 0);
    EXPECT_TRUE(lock.tail().isReady());
}

TEST_F(KilnCoreServiceTest, RetainedOperationKeepsItsSlotUntilTheWorkEnds)
{
    RetainedOperation<int> slot;
    Completer<int> work;
    int starts = 0;
    auto op = [&] {
        ++starts;
        return work.future();
    };
    Future<int> a = slot.run(op);
    Future<int> b = slot.run(op);
    EXPECT_TRUE(a.sameAs(b));
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(slot.isRunning());
    work.complete(0);
    EXPECT_FALSE(slot.isRunning());
    Future<int> thrown = slot.run([]() -> Future<int> { throw AppError(QStringLiteral("x"), QStringLiteral("at start")); });
    EXPECT_THROW(thrown.result(), AppError);
    EXPECT_FALSE(slot.isRunning());
}

TEST_F(KilnCoreServiceTest, ConcurrentCallersShareOneInitialisation)
{
    makeService(Core::loadable);
    Future<bool> first = service->ensureInitialized();
    Future<bool> second = service->ensureInitialized();
    EXPECT_TRUE(second.sameAs(first));
    ASSERT_TRUE(waitUntilReady(first));
    EXPECT_TRUE(first.result());
    EXPECT_EQ(log.count(QStringLiteral("[ZynCore] init(datDir=")), 1) << log.dump().toStdString();
    Future<bool> again = service->ensureInitialized();
    ASSERT_TRUE(again.isReady());
    EXPECT_TRUE(again.result());
    EXPECT_EQ(log.count(QStringLiteral("[ZynCore] init(datDir=")), 1);
}

TEST_F(KilnCoreServiceTest, InitialisationMirrorsOnlyTheCoresDataFiles)
{
    const QString program = core.executableDir() + QStringLiteral("/data/zyn-rt/");
    QDir().mkpath(program);
    auto put = [&program](const char* name, const QByteArray& bytes) {
        QFile f(program + QString::fromLatin1(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
    };
    put("geo.dat", "geo data");
    put("rs.bin", "rule set data");
    put("zyncore.dll", "the core of another platform");
    put("libzyncore_old.so", "an older core");
    put("plugin.so", "a library");
    put("helper.dll", "a library");
    put("loader.dylib", "a library");
    put("notes.txt", "not data");
    makeService();
    ASSERT_TRUE(initialize());
    const QDir mirror(core.appDataDir() + QStringLiteral("/zyn-rt"));
    QStringList files = mirror.entryList(QDir::Files);
    files.sort();
    EXPECT_EQ(files, (QStringList { QStringLiteral("geo.dat"), QStringLiteral("rs.bin") }));
    EXPECT_TRUE(log.contains(QStringLiteral("copied=2, skipped=0 (content-matched)"))) << log.dump().toStdString();
    EXPECT_EQ(CorePathResolver::ruleSetDataDigest(),
        QString::fromLatin1(QCryptographicHash::hash("rule set data", QCryptographicHash::Sha256).toHex()));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Data directory: ") + mirror.path()));
    EXPECT_EQ(service->coreLogPath(), mirror.path() + QStringLiteral("/logs/zyncore.log"));

    // Same length, other content: copied; identical: skipped.
    put("geo.dat", "GEO DATA");
    const CorePathResolver::MirrorOutcome again = CorePathResolver::mirrorBlocking(program, mirror.path());
    EXPECT_EQ(again.copied, 1);
    EXPECT_EQ(again.skipped, 1);
    QFile copied(mirror.filePath(QStringLiteral("geo.dat")));
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), QByteArray("GEO DATA"));
    EXPECT_THROW(CorePathResolver::mirrorBlocking(program + QStringLiteral("missing"), mirror.path()), AppError);
}

TEST_F(KilnCoreServiceTest, AnAccountScopeIsConfiguredOnlyWithAnAccountAndADevice)
{
    makeService();
    ASSERT_TRUE(initialize());
    EXPECT_TRUE(ports.egress->configured.isEmpty());
    EXPECT_FALSE(service->accountScope().has_value());

    ports.session->account = QStringLiteral("acct-hash");
    Future<std::optional<AccountScope>> noDevice = service->resolveAccountScope();
    ASSERT_TRUE(noDevice.isReady());
    EXPECT_FALSE(noDevice.result().has_value());

    ports.session->device = QStringLiteral("  device-1 ");
    Future<std::optional<AccountScope>> scope = service->resolveAccountScope();
    ASSERT_TRUE(scope.isReady() && scope.result());
    EXPECT_EQ(scope.result()->deviceId, QStringLiteral("device-1"));
    EXPECT_EQ(scope.result()->accountScope.size(), 64);
    EXPECT_EQ(scope.result()->airportScope.size(), 64);
    EXPECT_NE(scope.result()->accountScope, scope.result()->airportScope);
    EXPECT_TRUE(scope.result()->scopeId.startsWith(QStringLiteral("sha256:")));
}

TEST_F(KilnCoreServiceTest, InitialisationConfiguresEgressForTheSignedInAccount)
{
    ports.session->account = QStringLiteral("acct-hash");
    ports.session->device = QStringLiteral("device-1");
    makeService();
    ASSERT_TRUE(initialize());
    ASSERT_EQ(ports.egress->configured.size(), 1);
    EXPECT_EQ(service->accountScope(), ports.egress->configured.first());
    EXPECT_EQ(ports.diagnostics->boundVersion, service->queryCoreBinaryVersion());
    EXPECT_TRUE(ports.diagnostics->acknowledge != nullptr);
}

TEST_F(KilnCoreServiceTest, InitialisationFailures)
{
    makeService(Core::absent);
    Future<bool> missing = service->ensureInitialized();
    ASSERT_TRUE(waitUntilReady(missing));
    EXPECT_FALSE(missing.result());
    EXPECT_EQ(service->lastError(), QStringLiteral("Failed to load Kiln core library"));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Failed to load Kiln FFI library")));

    core.script({ { "exports", { { "zyn_setup", { { "rc", -1 } } } } } });
    makeService();
    EXPECT_FALSE(initialize());
    EXPECT_EQ(service->lastError(), QStringLiteral("Kiln runtime initialization failed"));
    EXPECT_FALSE(service->initialized());
    core.script(Json::object());
    EXPECT_TRUE(initialize()); // a failed attempt is run again in full
}

TEST_F(KilnCoreServiceTest, RuntimeContractIsLoggedOncePerSummary)
{
    makeService(Core::absent);
    struct Case {
        Json doc;
        const char* line;
    } cases[] = {
        { { { "contract_version", 2 }, { "core_version", "2.9.0" } },
            "[KilnCore] Runtime contract is older than expected: source=test contract=2 expected=3 minClient=- core=2.9.0" },
        { { { "contract_version", 3 }, { "minimum_client_contract_version", 4 } },
            "[KilnCore] Kernel requires client contract v4, this build only implements v3 — features may be degraded: source=test "
            "contract=3 "
            "core=unknown" },
        { { { "contract_version", "3" }, { "minimum_client_contract_version", 3 } },
            "[KilnCore] Runtime contract: source=test contract=3 minClient=3 core=unknown" },
        { { { "contract_version", "three" } }, "[KilnCore] Runtime contract: source=test contract=- minClient=- core=unknown" },
    };
    for (const Case& c : cases) {
        log.clear();
        service->checkRuntimeContract(c.doc, QStringLiteral("test"));
        service->checkRuntimeContract(c.doc, QStringLiteral("test"));
        EXPECT_EQ(log.count(QString::fromUtf8(c.line)), 1) << c.line << "\n" << log.dump().toStdString();
        service->checkRuntimeContract(c.doc, QStringLiteral("test"), true);
        EXPECT_EQ(log.count(QString::fromUtf8(c.line)), 2) << c.line;
    }
}

TEST_F(KilnCoreServiceTest, RuntimeStatusOfACoreWithAnotherContract)
{
    makeService();
    core.script(
        { { "runtime_status", { { "contract_version", 2 }, { "minimum_client_contract_version", 1 }, { "core_version", "old-core" } } } });
    const std::optional<Json> status = service->runtimeStatus();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["core_version"], "old-core");
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Runtime contract is older than expected: source=desktop-runtime-status contract=2 "
                                            "expected=3 minClient=1 core=old-core")));
    EXPECT_EQ(service->coreVersion(), QStringLiteral("old-core"));

    // A reply that does not parse keeps the last good document.
    core.script({ { "runtime_status_text", "{not json" } });
    const std::optional<Json> kept = service->runtimeStatus();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)["core_version"], "old-core");
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] queryRuntimeStatus parse error: ")));
}

TEST_F(KilnCoreServiceTest, CoreVersionUnknownMeansNone)
{
    makeService();
    core.script({ { "version", nullptr } });
    EXPECT_EQ(bindings->coreVersion(), QStringLiteral("unknown"));
    EXPECT_FALSE(service->queryCoreBinaryVersion().has_value());
    core.script({ { "version", " 2.20.1 " } });
    EXPECT_EQ(service->queryCoreBinaryVersion(), QStringLiteral("2.20.1"));
}

TEST_F(KilnCoreServiceTest, RuntimeModeSnapshotIsHandedToCrashRecords)
{
    makeService(Core::absent);
    ASSERT_TRUE(ports.diagnostics->snapshotProvider);
    service->beginTunStart();
    service->setRequestedRouteMode(RouteMode::global);
    const Json snapshot = ports.diagnostics->snapshotProvider();
    EXPECT_EQ(compactJsonText(snapshot),
        QStringLiteral("{\"protocol\":\"none\",\"route_mode\":\"global\",\"tunnel_mode\":\"tun\",\"tunnel_running\":false}"));
}

TEST(CoreDocumentTest, Normalisers)
{
    using namespace CoreDocument;
    const Json blank = "   ";
    const Json nullText = "null";
    const Json padded = " 2.1 ";
    const Json number = 3.9;
    const Json numeric = "42";
    const Json word = "x42";
    EXPECT_FALSE(optionalText(&blank).has_value());
    EXPECT_FALSE(optionalText(&nullText).has_value());
    EXPECT_FALSE(optionalText(nullptr).has_value());
    EXPECT_EQ(optionalText(&padded), QStringLiteral("2.1"));
    EXPECT_EQ(optionalInt(&number), 3);
    EXPECT_EQ(optionalInt(&numeric), 42);
    EXPECT_FALSE(optionalInt(&word).has_value());

    auto plane = [](Json block) { return std::optional<Json>(Json { { "tun_data_plane", std::move(block) } }); };
    EXPECT_EQ(tunDataPlaneProblem(plane({ { "schema_version", 1 }, { "state", "inactive" } })),
        QStringLiteral("Core has no active TUN data plane"));
    EXPECT_EQ(tunDataPlaneProblem(plane({ { "schema_version", 1 }, { "state", "failed" }, { "error", "wintun gone" } })),
        QStringLiteral("wintun gone"));
    EXPECT_EQ(tunDataPlaneProblem(plane({ { "schema_version", 1 }, { "state", "failed" }, { "error", "" } })),
        QStringLiteral("Core TUN data-plane task exited unexpectedly"));
    EXPECT_FALSE(tunDataPlaneProblem(plane({ { "schema_version", 2 }, { "state", "failed" } })).has_value());
    EXPECT_FALSE(tunDataPlaneProblem(plane({ { "schema_version", 1 }, { "state", "running" } })).has_value());
    EXPECT_FALSE(tunDataPlaneProblem(std::nullopt).has_value());
}

} // namespace

TEST_F(KilnCoreServiceTest, ResolvedDialAddressIsRecordedInTheDialTable)
{
    makeService(Core::absent);
    const ServerNode node(QStringLiteral("h.example"), QStringLiteral("n"), 8443, QStringLiteral("vless"), Json::object());
    const ServerNode dialled
        = service->withResolvedDialAddress(node, QStringLiteral("192.0.2.7"), { QStringLiteral("192.0.2.7"), QStringLiteral("192.0.2.8") });
    EXPECT_EQ(dialled.server(), QStringLiteral("192.0.2.7"));
    EXPECT_EQ(service->resolvedNodeHosts().value(QStringLiteral("192.0.2.7|8443")),
        (QStringList { QStringLiteral("192.0.2.7"), QStringLiteral("192.0.2.8") }));
    // A refused rewrite leaves the table as it was.
    EXPECT_ANY_THROW(service->withResolvedDialAddress(node, QStringLiteral("192.0.02.7"), { QStringLiteral("192.0.02.7") }));
    EXPECT_EQ(service->resolvedNodeHosts().size(), 1);
}

TEST_F(KilnCoreServiceTest, SelectionRestoredFollowsGenerationAndAirport)
{
    makeService(Core::absent);
    EXPECT_FALSE(service->selectionRestored());
    KilnCoreServicePeer(*service).completeStartupRecovery(1, QStringLiteral("AIRPORT_3B71E9D04A62"));
    EXPECT_TRUE(service->selectionRestored());
    ports.session->generation = 2; // a logout advances the session generation
    EXPECT_FALSE(service->selectionRestored());
    ports.session->generation = 1;
    ports.session->airport = QStringLiteral("AIRPORT_OTHER");
    EXPECT_FALSE(service->selectionRestored());
    ports.session->airport = QStringLiteral("  ");
    KilnCoreServicePeer(*service).setStartupRecoveryAirportId(QStringLiteral("  "));
    EXPECT_FALSE(service->selectionRestored());
}

TEST_F(KilnCoreServiceTest, TheSessionOperationsSetTheirFieldsTogetherAndAnnounceTheNodeAndTheProxy)
{
    makeService(Core::absent);
    QList<std::optional<ServerNode>> nodes;
    QList<bool> degraded;
    QObject::connect(service.get(), &KilnCoreService::currentNodeChanged, service.get(),
        [&nodes](const std::optional<ServerNode>& node) { nodes << node; });
    QObject::connect(service.get(), &KilnCoreService::systemProxyDegradedChanged, service.get(), [&degraded](bool on) { degraded << on; });
    const ServerNode requested(QStringLiteral("h.example"), QStringLiteral("n"), 443, QStringLiteral("vless"), Json::object());
    const ServerNode dialled(QStringLiteral("192.0.2.7"), QStringLiteral("n"), 443, QStringLiteral("vless"), Json::object());

    service->beginUserConnect(requested);
    service->setConnecting(true); // a recovery reconnect of an earlier session
    service->adoptStartedSession({ dialled, dialled, QStringLiteral("cs-1"), TunnelMode::tun, false });
    EXPECT_EQ(service->lastRequestedNode(), requested);
    EXPECT_EQ(service->dialNode(), dialled);
    EXPECT_EQ(service->connectionSessionId(), QStringLiteral("cs-1"));
    EXPECT_EQ(service->tunnelMode(), TunnelMode::tun);
    EXPECT_FALSE(service->connecting()) << "an ordinary connect ends the reconnecting state";
    service->markConnected(RouteMode::global, true, QStringLiteral("{\"o\":[]}"));
    EXPECT_TRUE(service->connected());
    EXPECT_EQ(service->appliedRouteMode(), RouteMode::global);
    EXPECT_TRUE(service->chainExitActive());
    EXPECT_EQ(service->activeConfigJson(), QStringLiteral("{\"o\":[]}"));

    service->adoptSwitchedNode(requested, QStringLiteral("cs-2"));
    service->adoptSwitchedNode(requested, QStringLiteral("cs-3")); // the same node: announced once
    EXPECT_EQ(service->dialNode(), requested);
    EXPECT_EQ(service->connectionSessionId(), QStringLiteral("cs-3"));

    service->markSystemProxyDegraded(QStringLiteral("gsettings: no schema"));
    service->markSystemProxyDegraded(QStringLiteral("kwriteconfig: gone")); // still degraded: announced once
    EXPECT_EQ(service->systemProxyDegradedReason(), QStringLiteral("kwriteconfig: gone"));

    // A pending cleanup keeps the session for the teardown; without one it goes.
    service->setCleanupPending(true);
    service->dropFailedSession();
    EXPECT_EQ(service->currentNode(), requested);
    EXPECT_FALSE(service->systemProxyDegraded());
    EXPECT_FALSE(service->systemProxyDegradedReason().has_value());
    service->setCleanupPending(false);
    service->dropFailedSession();
    EXPECT_FALSE(service->currentNode().has_value());
    EXPECT_FALSE(service->dialNode().has_value());
    EXPECT_FALSE(service->connectionSessionId().has_value());

    EXPECT_EQ(nodes, (QList<std::optional<ServerNode>> { dialled, requested, std::nullopt }));
    EXPECT_EQ(degraded, (QList<bool> { true, false }));
}
