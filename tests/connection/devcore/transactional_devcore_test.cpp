// The transactional egress against devcore's two-phase switch and the real journal: the
// switch's outcomes as the journal keeps them, the start-up recovery after a client that ended
// between the phases (a new recovery over the same journal and core), and the in-place switch
// of a running session that keeps the core up.

#include "tests/connection/devcore/connect_devcore_fixture.h"
#include "tests/support/app_log_capture.h"

#include "app/egress/egress_node_identity.h"
#include "app/egress/journal/egress_journal_paths.h"
#include "app/egress/transactional/transactional_egress.h"
#include "app/egress/transactional/transactional_egress_recovery.h"
#include "app/log/secure_logger.h"
#include "app/nodes/core_outbounds.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

namespace {

// Gives each test a session with a device and an account, and an account scope already resolved.
// The helpers build a recovery over the same two files, publish a switch through it, read the
// intents left in its ledger and ask the core for its own phase. A client restart is played by
// dropping one recovery and making another, since the state that counts lies in those files and in
// the core. core.script() changes how the core answers, so tests pass it an empty object before
// they go on to the unscripted steps.
class TransactionalThroughDevcore : public ConnectThroughDevcore {
protected:
    void SetUp() override
    {
        ConnectThroughDevcore::SetUp();
        // The tests hand this same device id to egressStableNodeId to work out the id they expect
        // in the selected-node record, so the two must change together.
        ports.session->device = QStringLiteral("device-1");
        ports.session->account = QStringLiteral("acct-hash");
        ASSERT_TRUE(waitUntilReady(service->ensureInitialized(), 20000));
        Future<std::optional<AccountScope>> resolving = service->resolveAccountScope();
        ASSERT_TRUE(waitUntilReady(resolving));
        // The optional is dereferenced next, so an unresolved scope has to stop the set-up here;
        // googletest then skips the test body.
        ASSERT_TRUE(resolving.result());
        scope = *resolving.result();
    }

    // Builds new ledger and node-store objects on the same paths at each call, so nothing an
    // earlier recovery held in memory carries over. Only the bindings to the core are shared.
    std::unique_ptr<TransactionalEgressRecovery> newRecovery() const
    {
        return std::make_unique<TransactionalEgressRecovery>(TransactionalEgressCore(*bindings),
            EgressIntentLedger(EgressJournalPaths::intentFile(core.appDataDir())),
            SelectedNodeStore(EgressJournalPaths::selectedNodeFile(core.appDataDir())));
    }

    // Goes through the share-link parser, so the node gets the options a pasted link would give
    // it. The name also makes the password: name B gives secret-B, which a server meant to accept
    // the node must be started with.
    static ServerNode umbrineNode(
        const QString& name, int port, const QString& panelId = {}, const QString& host = QStringLiteral("127.0.0.1"))
    {
        QList<ServerNode> nodes = parseShareLinks(
            QStringLiteral("umbrine://secret-%1@%3:%2?security=tls&sni=localhost&allowInsecure=1#%1").arg(name).arg(port).arg(host));
        // Throws because googletest's ASSERT macros need a function that returns void.
        if (nodes.size() != 1)
            throw std::runtime_error("the umbrine link did not give one node");
        // The link has no place for a panel id, so a node that needs one is rebuilt with node_id
        // among its options. The uuid and the network travel in the extras and must be copied
        // over, or the rebuilt node would lose them.
        if (panelId.isEmpty())
            return nodes.first();
        const ServerNode& n = nodes.first();
        Json options = n.options();
        options["node_id"] = panelId.toStdString();
        ServerNodeExtras extras;
        extras.uuid = n.uuid();
        extras.network = n.network();
        return ServerNode(n.server(), n.name(), n.port(), n.protocol(), options, extras);
    }

    // Uses EXPECT since it returns a value: a timeout is recorded as a failure and the result is
    // asked for all the same. A future that ended in an exception throws it from result().
    template <typename T> T await(const Future<T>& future)
    {
        EXPECT_TRUE(waitUntilReady(future, 20000));
        return future.result();
    }

    QList<EgressIntent> journal(TransactionalEgressRecovery& recovery) { return await(recovery.ledger().readAll()); }

    // Asks the core, not the journal, and the two name the same moment differently: after a
    // data_plane_unavailable switch the core says prepared while the intent in the journal says
    // armed. "(none)" stands for no reply, so a comparison fails with readable text.
    QString corePhase()
    {
        Future<std::optional<Json>> state = TransactionalEgressCore(*bindings).recovery();
        const std::optional<Json> reply = await(state);
        return reply ? toQString((*reply)["result"]["status"].get<std::string>()) : QStringLiteral("(none)");
    }

    // Sets the scope on the recovery before the switch is published through that same object. The
    // result carries the core's outcome; a refused identity or arm call comes out as an
    // EgressHostReplayError instead.
    EgressSwitchResult publish(TransactionalEgressRecovery& recovery, const ServerNode& node, const QString& operationId)
    {
        await(recovery.configureRequest(scope));
        return await(recovery.publishSwitch(std::nullopt, std::nullopt, node, operationId, mainOutboundText(node), scope));
    }

    // Plays the start of a client that knows the given nodes. The names handed to the persist
    // callback collect in persisted, which is how a test sees the node the recovery chose. The
    // list grows over several calls, so it must be cleared between two starts that are checked
    // apart.
    TransactionalEgressStartupRecovery recoverAtStart(TransactionalEgressRecovery& recovery, const QList<ServerNode>& nodes)
    {
        return await(recovery.recoverAtStartup(
            [](const ServerNode& n, const std::optional<QString>& dial) { return mainOutboundText(n, dial); }, [nodes] { return nodes; },
            [this](const ServerNode& n) {
                persisted << n.name();
                return Future<bool>::ready(true);
            },
            scope));
    }

    // Starts a proxy-only session on a shadowsocks node. The tunnel mode is set first because the
    // connect that follows runs under it. The umbrine targets of the switch tests are therefore of
    // another kind than the node in use.
    void connectEngine()
    {
        ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
        nodeA = shadowsocksNode(ss);
        ConnectSequence seq = sequence();
        ASSERT_TRUE(connectNode(seq, *nodeA).ok) << service->lastError().value_or(QString()).toStdString();
    }

    AccountScope scope;
    AppLogCapture log;
    // Names in the order the recovery asked for them to be stored, repeats included, so comparing
    // the whole list also proves how often it asked.
    QStringList persisted;
    std::optional<ChildProcess> ss;
    // Empty until connectEngine() has run, so a test that doesn't call it must not dereference
    // this.
    std::optional<ServerNode> nodeA;
};

// Each round forces one outcome, publishes through a new recovery and compares what is left.
// Failed and superseded switches take their intent out of the journal; data_plane_unavailable
// keeps it, and a second recovery has to discard it so that the next round starts from an empty
// journal.
TEST_F(TransactionalThroughDevcore, ScriptedSwitchOutcomesLeaveTheJournalAsTheProtocolSays)
{
    connectEngine();
    struct Case {
        const char* outcome;
        EgressSwitchStatus status;
        int intentsLeft;
        const char* phaseLeft; // of the intent left, or the core's state when none is
    };
    const Case cases[] = {
        { "failed", EgressSwitchStatus::failed, 0, "clean" },
        { "superseded", EgressSwitchStatus::superseded, 0, "clean" },
        { "data_plane_unavailable", EgressSwitchStatus::dataPlaneUnavailable, 1, "armed" },
    };
    int op = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        // Forces the answer of this one core entry point; the identity and arm calls before it
        // still get the core's own answers, which is why the switch gets far enough to have an
        // outcome.
        core.script({ { "exports", { { "zyn_transactional_egress_switch", { { "outcome", c.outcome } } } } } });
        auto recovery = newRecovery();
        const QString operationId = QStringLiteral("op-%1").arg(++op);
        const EgressSwitchResult result = publish(*recovery, umbrineNode(QStringLiteral("B"), 9443), operationId);
        EXPECT_EQ(result.status, c.status);
        const QList<EgressIntent> left = journal(*recovery);
        ASSERT_EQ(left.size(), c.intentsLeft);
        // Takes the phase from the intent when one is left and from the core otherwise. So "armed"
        // in the table is the journal's word, while "clean" is the core's.
        const QString phaseLeft = c.intentsLeft ? hostPhaseWireName(left.first().phase) : corePhase();
        EXPECT_EQ(phaseLeft, QString::fromLatin1(c.phaseLeft));
        core.script(Json::object());
        if (c.intentsLeft) {
            // The node list is empty on purpose: discarding a switch that was not committed needs
            // no node to be found. A new recovery does it, as after a restart.
            EXPECT_EQ(recoverAtStart(*newRecovery(), {}), TransactionalEgressStartupRecovery::discardedPrepared);
        }
    }
    EXPECT_TRUE(journal(*newRecovery()).isEmpty());
    EXPECT_EQ(corePhase(), QStringLiteral("clean"));
}

// Three starts in a row over one core and one journal, each resting on what the one before left:
// the discard must end clean before the second switch is published, and the last start reads the
// selected-node record the replay wrote.
TEST_F(TransactionalThroughDevcore, AnArmedSwitchFoundAtStartIsDiscardedAndACommittedOneReplayedToItsNode)
{
    // Armed, then the client ends: the next start discards it.
    core.script({ { "exports", { { "zyn_transactional_egress_switch", { { "outcome", "data_plane_unavailable" } } } } } });
    connectEngine();
    const ServerNode nodeB = umbrineNode(QStringLiteral("B"), 9443);
    // The recovery is a temporary and is gone at the end of the statement, which stands for the
    // client ending. The intent stays behind in the file and the prepared switch in the core.
    publish(*newRecovery(), nodeB, QStringLiteral("op-armed"));
    core.script(Json::object());
    ASSERT_EQ(corePhase(), QStringLiteral("prepared"));
    EXPECT_EQ(recoverAtStart(*newRecovery(), { *nodeA, nodeB }), TransactionalEgressStartupRecovery::discardedPrepared);
    EXPECT_TRUE(persisted.isEmpty()) << "a discarded switch selects nothing";
    EXPECT_EQ(corePhase(), QStringLiteral("clean"));

    // Committed, then the client ends before its acknowledgement: the next start replays it.
    const EgressSwitchResult committed = publish(*newRecovery(), nodeB, QStringLiteral("op-committed"));
    ASSERT_EQ(committed.status, EgressSwitchStatus::committed);
    // A commit in the core doesn't remove the intent. It stays as the proof the next start needs
    // to select the node the core already runs.
    ASSERT_EQ(hostPhaseWireName(journal(*newRecovery()).first().phase), QStringLiteral("committed"));
    // Kept in a variable because the journal and the selected node are read back through the same
    // recovery after it has run.
    auto restarted = newRecovery();
    EXPECT_EQ(recoverAtStart(*restarted, { *nodeA, nodeB }), TransactionalEgressStartupRecovery::replayedCommitted);
    EXPECT_EQ(persisted, QStringList { QStringLiteral("B") });
    EXPECT_TRUE(journal(*restarted).isEmpty());
    EXPECT_EQ(corePhase(), QStringLiteral("clean"));
    const std::optional<SelectedNodeRecord> selected = await(restarted->selectedNodes().read());
    ASSERT_TRUE(selected);
    // The record names the node by an id derived from the node and the device, not by its display
    // name.
    EXPECT_EQ(selected->stableNodeId, egressStableNodeId(nodeB, QStringLiteral("device-1")));
    EXPECT_EQ(selected->scopeId, scope.scopeId);

    // A clean core with a selected-node record replays that node.
    persisted.clear();
    // The outcome is ready, not replayedCommitted, as no intent is left; the node comes from the
    // record alone. With persisted cleared just before, B can only have been added by this start.
    EXPECT_EQ(recoverAtStart(*newRecovery(), { *nodeA, nodeB }), TransactionalEgressStartupRecovery::ready);
    EXPECT_EQ(persisted, QStringList { QStringLiteral("B") });
}

// A committed switch may be replayed only when exactly one known node matches it. With two matches
// or none the recovery reports blocked, selects nothing and leaves both the intent and the core's
// phase as they were, so a later start can still settle it.
TEST_F(TransactionalThroughDevcore, ACommittedSwitchWhoseNodeIsAmbiguousOrMissingBlocksAndKeepsItsIntent)
{
    connectEngine();
    const ServerNode nodeB = umbrineNode(QStringLiteral("B"), 9443, QStringLiteral("N-7"));
    ASSERT_EQ(publish(*newRecovery(), nodeB, QStringLiteral("op-1")).status, EgressSwitchStatus::committed);
    // Same panel id, other address: the same identity twice.
    const ServerNode twin = umbrineNode(QStringLiteral("B2"), 9444, QStringLiteral("N-7"));
    // The first list has two nodes with panel id N-7, the second has none. Blocking changes
    // nothing, so both rounds can run on the same committed switch.
    for (const QList<ServerNode>& nodes : { QList<ServerNode> { nodeB, twin }, QList<ServerNode> { *nodeA } }) {
        auto recovery = newRecovery();
        EXPECT_EQ(recoverAtStart(*recovery, nodes), TransactionalEgressStartupRecovery::blocked);
        ASSERT_EQ(journal(*recovery).size(), 1);
        EXPECT_EQ(corePhase(), QStringLiteral("committed"));
    }
    EXPECT_TRUE(persisted.isEmpty());
    // Blocking is not final: the same intent is replayed as soon as the list has one match.
    EXPECT_EQ(recoverAtStart(*newRecovery(), { nodeB }), TransactionalEgressStartupRecovery::replayedCommitted);
}

// Scenario 3 of the issue in-process: a journal directory that is a symbolic link blocks the
// start, and the console names the journal's refusal in its own words; nothing is written
// through the link.
TEST_F(TransactionalThroughDevcore, ASymbolicallyLinkedJournalDirectoryBlocksTheStartInTheJournalsWords)
{
    const QString elsewhere = core.appDataDir() + QStringLiteral("/elsewhere");
    const QString journalDir = EgressJournalPaths::directory(core.appDataDir());
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    // Makes just the parent, so the journal directory's own name stays free for the link created
    // next.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(journalDir).path()));
    ASSERT_TRUE(QFile::link(elsewhere, journalDir));

    QStringList console;
    // The hook holds a reference to the local list and must be taken out before the list goes. It
    // is put back right after the recovery, ahead of the assertions, so that one that ends the
    // test early can't leave it installed.
    SecureLogger::ConsolePrintHook previous = SecureLogger::setConsolePrintHook([&console](const QString& line) { console << line; });
    const TransactionalEgressStartupRecovery outcome = recoverAtStart(*newRecovery(), {});
    SecureLogger::setConsolePrintHook(std::move(previous));

    EXPECT_EQ(outcome, TransactionalEgressStartupRecovery::blocked);
    const QStringList blocked = console.filter(QStringLiteral("[TransactionalEgressRecovery] startup recovery blocked: "));
    ASSERT_EQ(blocked.size(), 1) << console.join(QLatin1Char('\n')).toStdString();
    // The journal's message says "reparse point" for a symbolic link too, so the text is matched
    // in that form.
    EXPECT_TRUE(blocked.first().contains(QStringLiteral("transactional egress directory chain contains a reparse point")))
        << blocked.first().toStdString();
    // Hidden entries are counted as well, so a dot file left through the link would fail the test.
    EXPECT_TRUE(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_TRUE(QFileInfo(journalDir).isSymLink());
}

// Shows the order of the steps by failing two of them: the identity is asked for before the intent
// is written, the arm call after it. The error says which side of that write it happened on, so a
// caller can tell whether something is left to recover. No session is needed for this.
TEST_F(TransactionalThroughDevcore, AFailedIdentityLeavesNoIntentAndAFailedArmLeavesThePendingOne)
{
    auto recovery = newRecovery();
    await(recovery->configureRequest(scope));
    const ServerNode nodeB = umbrineNode(QStringLiteral("B"), 9443);
    struct Case {
        const char* exportName;
        // Whether the intent was already in the journal when the scripted call failed.
        bool journaled;
    } cases[] = { { "zyn_transactional_egress_identity", false }, { "zyn_transactional_egress_arm", true } };
    int op = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exportName);
        core.script(
            { { "exports", { { c.exportName, { { "reply", "{\"ok\":false,\"error_code\":\"internal_error\",\"error\":\"x\"}" } } } } } });
        Future<EgressSwitchResult> publishing
            = recovery->publishSwitch(std::nullopt, std::nullopt, nodeB, QStringLiteral("op-%1").arg(++op), mainOutboundText(nodeB), scope);
        ASSERT_TRUE(waitUntilReady(publishing, 20000));
        // The failure comes out of result(), so reaching the line after it means the switch went
        // through. An exception of another type isn't caught here and fails the test.
        try {
            publishing.result();
            ADD_FAILURE() << "the switch succeeded";
        } catch (const EgressHostReplayError& e) {
            EXPECT_EQ(e.intentJournaled(), c.journaled);
            EXPECT_EQ(e.code(), QStringLiteral("transactional_egress_host_replay_failed"));
        }
        core.script(Json::object());
    }
    const QList<EgressIntent> left = journal(*recovery);
    ASSERT_EQ(left.size(), 1);
    // The failed identity call used op-1 and the failed arm call op-2, so the one intent left must
    // be op-2, still in the phase before arming.
    EXPECT_EQ(left.first().operationId, QStringLiteral("op-2"));
    EXPECT_EQ(left.first().phase, TransactionalEgressHostPhase::pending);
}

// The least a TransactionalEgress needs to run outside TUN mode: the tun member is left unset and
// the persist callback just answers true. The core pointer is not owned and must outlive the
// object built from this.
TransactionalEgress::Neighbours egressNeighbours(KilnCoreService* core, std::function<std::unique_ptr<TransactionalEgressRecovery>()> make)
{
    TransactionalEgress::Neighbours en;
    en.core = core;
    en.makeRecovery = std::move(make);
    en.persistNodeName = [](const QString&) { return Future<bool>::ready(true); };
    en.outboundFor = [](const ServerNode& n, const std::optional<QString>& dial) { return mainOutboundText(n, dial); };
    return en;
}

// The gate may open without a recovery when two things hold: the core lacks the transactional
// calls, and the journal holds nothing to replay. The test breaks one condition at a time, then
// meets both.
TEST_F(TransactionalThroughDevcore, TheConnectGateOpensForALegacyCoreOnlyWithAnEmptyJournal)
{
    TransactionalEgress egress(egressNeighbours(service.get(), [this] { return newRecovery(); }));
    // A core with the transactional calls: only a real recovery opens it.
    EXPECT_FALSE(await(egress.connectGate()));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Connect gate not armed by the fast path: the core has the replay ABI")));

    // The same core without them (its capability answers 0), a journal left by an earlier one.
    auto recovery = newRecovery();
    await(recovery->configureRequest(scope));
    core.script({ { "exports", { { "zyn_transactional_egress_switch", { { "outcome", "data_plane_unavailable" } } } } } });
    publish(*recovery, umbrineNode(QStringLiteral("B"), 9443), QStringLiteral("op-1"));
    // This script replaces the one before it, so the forced switch outcome is gone and the
    // capability call answers 0 from here on. The intent was published earlier, while the core
    // still had the calls.
    core.script({ { "exports", { { "zyn_transactional_egress_build_capability_v1", { { "rc", 0 } } } } } });
    // A core with the calls would keep the gate shut as well, so the next check says something
    // about the journal only once this holds.
    ASSERT_FALSE(bindings->supportsTransactionalEgress());
    EXPECT_FALSE(await(egress.connectGate()));
    EXPECT_TRUE(log.contains(
        QStringLiteral("[KilnCore] Connect gate stays closed: transactional egress journal has 1 pending entr(y|ies) to replay")));
    EXPECT_FALSE(await(egress.restoreSelectedNode({})));
    EXPECT_FALSE(service->selectionRestored());

    await(recovery->clearJournal());
    // With the journal empty the gate opens, and opening it also counts as the restoration, though
    // none was run.
    EXPECT_TRUE(await(egress.connectGate()));
    EXPECT_TRUE(service->selectionRestored());
}

// A restoration belongs to the session generation it began under. If that changes meanwhile, its
// callers get false even when the recovery itself ended well, and the egress isn't marked ready.
TEST_F(TransactionalThroughDevcore, ARestorationOvertakenByASignOutAnswersFalseThoughTheCoreRecovered)
{
    TransactionalEgress egress(egressNeighbours(service.get(), [this] { return newRecovery(); }));
    // Neither future is awaited until the generation has changed; waiting here would let the
    // restoration finish under the old one.
    Future<bool> first = egress.restoreSelectedNode({});
    Future<bool> joined = egress.restoreSelectedNode({});
    ports.session->generation = 2; // a sign-out while the workers run
    EXPECT_FALSE(await(first));
    EXPECT_FALSE(await(joined));
    EXPECT_FALSE(service->egressReady());
    // The recovery's own outcome was ready, so the false answers above come from the changed
    // session and not from the journal or the core.
    EXPECT_TRUE(log.contains(QStringLiteral("startup recovery outcome=TransactionalEgressStartupRecovery.ready")));

    EXPECT_TRUE(await(egress.restoreSelectedNode({})));
    EXPECT_TRUE(service->selectionRestored());
    // selectionRestored() depends on the current generation: the restoration done under 2 no
    // longer counts under 3, without any call to reset it.
    ports.session->generation = 3;
    EXPECT_FALSE(service->selectionRestored()) << "a newer session makes the restoration due again";
}

// The reasons show up one at a time, as each step removes the one before: no engine, then no
// start-up restoration, then another route mode than the session's, and last a shadowsocks node
// with an umbrine target.
TEST_F(TransactionalThroughDevcore, TheEnqueueGateNamesWhyASwitchGoesThroughAFullReconnect)
{
    TransactionalEgress egress(egressNeighbours(service.get(), [this] { return newRecovery(); }));
    const ServerNode nodeB = umbrineNode(QStringLiteral("B"), 9443);
    EXPECT_FALSE(egress.enqueueTransactionalEgress(nodeB, RouteMode::rule));
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] Transactional egress enqueue rejected: engine_not_running")));

    connectEngine(); // a shadowsocks session
    EXPECT_FALSE(egress.enqueueTransactionalEgress(nodeB, RouteMode::rule));
    EXPECT_TRUE(log.contains(QStringLiteral("enqueue rejected: startup_recovery_incomplete")));
    ASSERT_TRUE(await(egress.restoreSelectedNode({})));
    EXPECT_FALSE(egress.enqueueTransactionalEgress(nodeB, RouteMode::global));
    EXPECT_TRUE(log.contains(QStringLiteral("enqueue rejected: route_mode_changed")));
    EXPECT_FALSE(egress.enqueueTransactionalEgress(nodeB, RouteMode::rule));
    EXPECT_TRUE(log.contains(QStringLiteral("enqueue rejected: node_pair_has_no_proven_preflight")));

    // Not permitted, or a current node of another kind: not applicable, the caller restarts.
    const std::optional<NodeSwitchResult> refused
        = await(egress.switchNodeTransactional(nodeB, false, std::nullopt, QStringLiteral("op-1"), TunnelMode::proxyOnly));
    EXPECT_FALSE(refused);
    const std::optional<NodeSwitchResult> unshared
        = await(egress.switchNodeTransactional(nodeB, true, std::nullopt, QStringLiteral("op-2"), TunnelMode::proxyOnly));
    EXPECT_FALSE(unshared);
    // Both refusals came before the journal was touched, so a full reconnect starts with nothing
    // left to recover.
    EXPECT_TRUE(journal(*newRecovery()).isEmpty());
}

// A trojan server of Debian's on a free port, with a throw-away certificate; the
// development core carries umbrine nodes with the trojan framing.
class TrojanServer {
public:
    // Writes a key, a certificate and a configuration into the directory, starts the server and
    // waits until its port accepts a connection. That shows it listens, not that the password is
    // right. Returns false if openssl fails or the port doesn't open in time. The password must be
    // "secret-" plus the name of the node that will use it.
    bool start(TempDir& dir, const std::string& password, const std::string& host = "127.0.0.1")
    {
        const std::string program = requireProgram("trojan", "trojan");
        port = freePort();
        // The port in the file names keeps servers started in one directory apart.
        const std::string key = dir.path().string() + "/trojan-" + std::to_string(port) + ".key";
        const std::string cert = dir.path().string() + "/trojan-" + std::to_string(port) + ".crt";
        // The -nodes option leaves the key without a passphrase, which the server couldn't be
        // asked for. The subject matches the sni in the node's link, and that link also allows a
        // certificate no authority signed.
        if (QProcess::execute(QStringLiteral("openssl"),
                { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-days"),
                    QStringLiteral("1"), QStringLiteral("-keyout"), QString::fromStdString(key), QStringLiteral("-out"),
                    QString::fromStdString(cert) })
            != 0)
            return false;
        const std::string conf = dir.write("trojan-" + std::to_string(port) + ".json",
            json { { "run_type", "server" }, { "local_addr", host }, { "local_port", port }, { "remote_addr", "127.0.0.1" },
                { "remote_port", 9 }, { "password", json::array({ password }) }, { "log_level", 3 },
                { "ssl", { { "cert", cert }, { "key", key } } } }
                .dump());
        process.emplace(program, std::vector<std::string> { "-c", conf });
        return waitUntil([&] {
            const int fd = connectTo(uint16_t(port), host);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        });
    }

    // 0 until start() has picked a port, so a node for this server can be built only afterwards.
    int port = 0;
    std::optional<ChildProcess> process;
};

TEST_F(TransactionalThroughDevcore, ARunningSessionSwitchesNodeInPlaceWithoutARestartAndLeavesTheJournalClean)
{
    ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::proxyOnly)));
    TrojanServer serverB;
    ASSERT_TRUE(serverB.start(dir, "secret-B")) << "trojan did not come up";
    // A dials a port nobody serves: only B can carry bytes.
    const ServerNode nodeA = umbrineNode(QStringLiteral("A"), freePort());
    // The name B gives the link the password secret-B, the one the server above was started with.
    const ServerNode nodeB = umbrineNode(QStringLiteral("B"), serverB.port);

    QStringList lastUsed;
    // Filled in by hand, not by egressNeighbours(), because the persist callback has to write to
    // the same list as the tunnel's callback further down.
    TransactionalEgress::Neighbours en;
    en.core = service.get();
    en.makeRecovery = [this] { return newRecovery(); };
    en.persistNodeName = [&lastUsed](const QString& name) {
        lastUsed << name;
        return Future<bool>::ready(true);
    };
    en.outboundFor = [](const ServerNode& n, const std::optional<QString>& dial) { return mainOutboundText(n, dial); };
    TransactionalEgress egress(en);
    transactionalEgress = &egress;
    ConnectSequence seq = sequence();
    DisconnectSequence teardown(*service);
    // The tunnel keeps pointers to the sequences and the egress, so those are declared before it
    // and destroyed after it.
    Tunnel tunnel({ service.get(), &seq, &teardown, {},
        [&lastUsed](const QString& name) {
            lastUsed << name;
            return Future<bool>::ready(true);
        },
        &lifecycle, {}, &egress,
        [&] {
            return QList<ServerNode> { nodeA, nodeB };
        } });

    // The start-up restoration opens the transactional path for this session.
    ASSERT_TRUE(await(egress.runStartupEgressRecovery({ nodeA, nodeB })));
    // Without this the enqueue gate would answer startup_recovery_incomplete and the second
    // connect would restart the core.
    ASSERT_TRUE(service->selectionRestored());

    // Both connects ask for global mode. A different mode in the second would be turned down as
    // route_mode_changed and take the full reconnect instead.
    const NodeSwitchResult first = await(tunnel.connectNode(nodeA, QStringLiteral("cs-1"), true, RouteMode::global));
    ASSERT_TRUE(first.ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_FALSE(first.egressResult) << "the first connect starts the core";
    // A name goes to the node in global mode (a private address would go direct).
    EXPECT_LT(socksConnect(uint16_t(local.socksPort), "localhost", echo.port()), 0) << "A carries nothing";

    // Created after the first connect, so it counts just what the switch does. A restart would
    // drop the connected state and raise it again.
    QSignalSpy connectedChanges(service.get(), &KilnCoreService::connectedChanged);
    const NodeSwitchResult second = await(tunnel.connectNode(nodeB, QStringLiteral("cs-1"), true, RouteMode::global));
    ASSERT_TRUE(second.ok) << service->lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(second.egressResult);
    EXPECT_EQ(second.egressResult->status, EgressSwitchStatus::committed);
    EXPECT_EQ(connectedChanges.count(), 0) << "the session never went down";
    EXPECT_TRUE(log.contains(QStringLiteral("[KilnCore] connect(): transactional in-place switch handled targetActivated=true")));
    EXPECT_FALSE(log.contains(QStringLiteral("disconnecting current session first")));
    EXPECT_EQ(service->currentNode()->name(), QStringLiteral("B"));

    expectEcho(socksConnect(uint16_t(local.socksPort), "localhost", echo.port()), "through B after the switch");
    // Going through the tunnel makes the difference: a direct switchNodeTransactional() call
    // leaves the committed intent in the journal, while connectNode() also acknowledges it.
    EXPECT_TRUE(journal(*newRecovery()).isEmpty()) << "the applied switch was acknowledged and removed";
    EXPECT_EQ(corePhase(), QStringLiteral("clean"));
    EXPECT_TRUE(service->selectionRestored()) << "the acknowledgement reopens the transactional path";
    EXPECT_EQ(lastUsed.last(), QStringLiteral("B"));
    const std::optional<SelectedNodeRecord> selected = await(newRecovery()->selectedNodes().read());
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->stableNodeId, egressStableNodeId(nodeB, QStringLiteral("device-1")));
}

// The same in a TUN session over devcore's simulated adapter: the target's addresses join the
// host bypass before the core is armed and leave it when the switch does not commit.
class TransactionalTunThroughDevcore : public TransactionalThroughDevcore {
protected:
    void SetUp() override
    {
        TransactionalThroughDevcore::SetUp();
        // Set after the base set-up and before any connect. Tests of this class connect through
        // connectNode() directly, as connectEngine() would put the mode back to proxy-only.
        ASSERT_TRUE(waitUntilReady(settings.setTunnelMode(TunnelMode::tun)));
    }

    // Adds the TUN session's in-place switch to the common set; through it the egress can change
    // the host bypass around a switch.
    TransactionalEgress::Neighbours tunEgressNeighbours()
    {
        TransactionalEgress::Neighbours en = egressNeighbours(service.get(), [this] { return newRecovery(); });
        en.tun = &tunSession->inPlaceSwitch();
        return en;
    }

    // Looks at the bypass in force, which can hold more than the current node's addresses. Answers
    // false when none has been applied yet.
    bool bypassHolds(const QString& address) const
    {
        return tunSession->state().appliedBypass && tunSession->state().appliedBypass->contains(address);
    }
};

// Runs one session through eight switches and compares five things after each: the result, the
// bypass, the journal, the current node and whether the egress is ready. Each round must end with
// an empty journal and a ready egress, or the next would be turned down at the enqueue gate.
TEST_F(TransactionalTunThroughDevcore, EachOutcomeOfATunSwitchLeavesTheBypassTheNodeAndTheJournalAsItShould)
{
    const ServerNode nodeA = umbrineNode(QStringLiteral("A"), freePort());
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, nodeA).ok) << service->lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(tunSession->state().tunActive);
    TransactionalEgress egress(tunEgressNeighbours());
    QList<ServerNode> known { nodeA };
    ASSERT_TRUE(await(egress.restoreSelectedNode(known)));

    const Json error = "{\"ok\":false,\"error_code\":\"internal_error\",\"error\":\"x\"}";
    struct Case {
        const char* name;
        Json script; // the control file's exports for the switch
        // At most one of the three is true. data_plane_unavailable sets none: the switch didn't
        // take effect, but it didn't fail for good either, as its armed intent is still there.
        bool ok, failed, uncertain;
        // Empty when the core's switch call was not reached: a refused bypass update, identity or
        // arm.
        std::optional<EgressSwitchStatus> status;
        // In the table this is true exactly where an intent is left. While the core may still hold
        // the target, its address has to stay out of the tunnel; once nothing is pending it is
        // taken back.
        bool bypassKeepsTarget;
        const char* intentLeft; // the phase of the one intent left, or "" for none
    };
    const Case cases[] = {
        { "committed", Json::object(), true, false, false, EgressSwitchStatus::committed, true, "committed" },
        { "committed_but_not_persisted", { { "zyn_transactional_egress_switch", { { "outcome", "committed_but_not_persisted" } } } }, true,
            false, false, EgressSwitchStatus::committedButNotPersisted, true, "committed" },
        { "failed", { { "zyn_transactional_egress_switch", { { "outcome", "failed" } } } }, false, true, false, EgressSwitchStatus::failed,
            false, "" },
        { "superseded", { { "zyn_transactional_egress_switch", { { "outcome", "superseded" } } } }, false, true, false,
            EgressSwitchStatus::superseded, false, "" },
        { "data_plane_unavailable", { { "zyn_transactional_egress_switch", { { "outcome", "data_plane_unavailable" } } } }, false, false,
            false, EgressSwitchStatus::dataPlaneUnavailable, true, "armed" },
        { "bypass update refused", { { "zyn_update_bypass_ips", { { "rc", -1 } } } }, false, true, false, std::nullopt, false, "" },
        { "identity refused", { { "zyn_transactional_egress_identity", { { "reply", error } } } }, false, true, false, std::nullopt, false,
            "" },
        { "arm refused", { { "zyn_transactional_egress_arm", { { "reply", error } } } }, false, false, true, std::nullopt, true,
            "pending" },
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each target on an address of its own, so each switch adds one to the bypass.
        const QString address = QStringLiteral("127.0.0.%1").arg(10 + ++n);
        const ServerNode target = umbrineNode(QStringLiteral("T%1").arg(n), 9443, {}, address);
        // The list grows with each target because the restoration at the end of a round must find
        // the node of a committed switch in it.
        known << target;
        // Read anew each round, since the committed cases move the session: after the second one
        // it stays on T2 for all the others.
        const QString before = service->currentNode()->name();
        ASSERT_TRUE(egress.enqueueTransactionalEgress(target, service->requestedRouteMode()));
        // Without this the later check that the address is in the bypass could pass on a leftover
        // of an earlier round.
        ASSERT_FALSE(bypassHolds(address));

        core.script({ { "exports", c.script } });
        const QString operationId = QStringLiteral("op-tun-%1").arg(n);
        const std::optional<NodeSwitchResult> result
            = await(egress.switchNodeTransactional(target, true, QStringLiteral("cs-test"), operationId, TunnelMode::tun));
        // Dropped before the checks, as the restoration below needs the core's own answers.
        core.script(Json::object());

        ASSERT_TRUE(result);
        EXPECT_EQ(result->ok, c.ok);
        EXPECT_EQ(result->failed, c.failed);
        EXPECT_EQ(result->egressStateUncertain, c.uncertain);
        EXPECT_EQ(result->egressResult ? std::optional(result->egressResult->status) : std::nullopt, c.status);
        EXPECT_EQ(bypassHolds(address), c.bypassKeepsTarget);
        const QList<EgressIntent> left = journal(*newRecovery());
        EXPECT_EQ(left.isEmpty() ? QString() : hostPhaseWireName(left.first().phase), QString::fromLatin1(c.intentLeft));
        EXPECT_LE(left.size(), 1);
        EXPECT_EQ(service->currentNode()->name(), c.ok ? target.name() : before);
        const AddressSet nodeAddresses = tunSession->state().nodeBypass.value_or(AddressSet());
        EXPECT_EQ(nodeAddresses.contains(address), c.ok);
        if (c.status == EgressSwitchStatus::committedButNotPersisted) {
            ASSERT_TRUE(result->warning);
            EXPECT_TRUE(result->warning->contains(QStringLiteral("(operation=op-tun-%1, generation=").arg(n)))
                << result->warning->toStdString();
        }
        EXPECT_EQ(service->egressReady(), !c.ok) << "a committed switch waits for its acknowledgement";
        // The next start settles what is left; the session goes on from wherever it now is.
        if (!service->egressReady() || !left.isEmpty()) {
            // Needed in two situations: after a commit the egress isn't ready until settled, and
            // after data_plane_unavailable or a refused arm it is ready but an intent is left. The
            // cases that leave neither skip it.
            ASSERT_TRUE(await(egress.restoreSelectedNode(known)));
        }
        EXPECT_TRUE(journal(*newRecovery()).isEmpty());
    }
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] Native desktop TUN started successfully")), 1) << "no switch restarted the adapter";
}

TEST_F(TransactionalTunThroughDevcore, ACommittedSwitchToANamedNodeKeepsTheAddressItDialledAndIsReplayedThroughIt)
{
    // The name resolves to two addresses. The first is the one dialled, but both must join the
    // bypass.
    tunSources.clientAnswers.insert(QStringLiteral("node-b.test"), { QStringLiteral("127.0.0.21"), QStringLiteral("127.0.0.22") });
    const ServerNode nodeA = umbrineNode(QStringLiteral("A"), freePort());
    const ServerNode nodeB = umbrineNode(QStringLiteral("B"), 9443, {}, QStringLiteral("node-b.test"));
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, nodeA).ok) << service->lastError().value_or(QString()).toStdString();
    TransactionalEgress egress(tunEgressNeighbours());
    ASSERT_TRUE(await(egress.restoreSelectedNode({ nodeA })));

    const std::optional<NodeSwitchResult> result
        = await(egress.switchNodeTransactional(nodeB, true, QStringLiteral("cs-test"), QStringLiteral("op-named"), TunnelMode::tun));
    ASSERT_TRUE(result && result->ok);
    EXPECT_EQ(service->currentNode()->server(), QStringLiteral("127.0.0.21")) << "the session runs on the address it dials";
    EXPECT_TRUE(bypassHolds(QStringLiteral("127.0.0.21")));
    EXPECT_TRUE(bypassHolds(QStringLiteral("127.0.0.22")));
    const QList<EgressIntent> left = journal(*newRecovery());
    ASSERT_EQ(left.size(), 1);
    // Node B in the list still has node-b.test as its server, while the core runs an outbound to
    // 127.0.0.21. The recovery needs the journalled address to build that same outbound text and
    // recognise the node.
    EXPECT_EQ(left.first().dialAddress, QStringLiteral("127.0.0.21"));

    // The client ends before its acknowledgement: the next start finds the same outbound
    // through the journalled address and replays the switch to B.
    EXPECT_EQ(recoverAtStart(*newRecovery(), { nodeA, nodeB }), TransactionalEgressStartupRecovery::replayedCommitted);
    EXPECT_EQ(persisted, QStringList { QStringLiteral("B") });
    EXPECT_TRUE(journal(*newRecovery()).isEmpty());
    EXPECT_EQ(corePhase(), QStringLiteral("clean"));
}

TEST_F(TransactionalTunThroughDevcore, SwitchingToTheRunningOutboundChangesNothingInTheCoreOrTheJournal)
{
    const ServerNode nodeA = umbrineNode(QStringLiteral("A"), freePort());
    ConnectSequence seq = sequence();
    ASSERT_TRUE(connectNode(seq, nodeA).ok) << service->lastError().value_or(QString()).toStdString();
    TransactionalEgress egress(tunEgressNeighbours());
    ASSERT_TRUE(await(egress.restoreSelectedNode({ nodeA })));
    // Holds on to the set itself so the later comparison is one of pointers: even a rebuilt bypass
    // with equal contents would be noticed.
    const std::shared_ptr<const AddressSet> bypass = tunSession->state().appliedBypass;
    // A switch request would fail: nothing may reach the core.
    core.script({ { "exports",
        { { "zyn_transactional_egress_identity",
            { { "reply", "{\"ok\":false,\"error_code\":\"internal_error\",\"error\":\"x\"}" } } } } } });
    const std::optional<NodeSwitchResult> result
        = await(egress.switchNodeTransactional(nodeA, true, QStringLiteral("cs-test"), QStringLiteral("op-same"), TunnelMode::tun));
    core.script(Json::object());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok);
    // Success without an egress result means the request was settled before the core was asked;
    // with the script above, an identity call would have failed it.
    EXPECT_FALSE(result->egressResult);
    EXPECT_TRUE(journal(*newRecovery()).isEmpty());
    EXPECT_EQ(corePhase(), QStringLiteral("clean"));
    EXPECT_EQ(tunSession->state().appliedBypass, bypass) << "the bypass was not touched";
    EXPECT_TRUE(tunSession->state().nodeBypass.value_or(AddressSet()).contains(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(service->egressReady());
}

TEST_F(TransactionalTunThroughDevcore, ATunSessionSwitchesNodeThroughTheTunnelWithoutRestartingAndCarriesBytesThroughTheNewNode)
{
    TrojanServer serverB;
    ASSERT_TRUE(serverB.start(dir, "secret-B", "127.0.0.2")) << "trojan did not come up";
    const ServerNode nodeA = umbrineNode(QStringLiteral("A"), freePort());
    const ServerNode nodeB = umbrineNode(QStringLiteral("B"), serverB.port, {}, QStringLiteral("127.0.0.2"));

    TransactionalEgress egress(tunEgressNeighbours());
    transactionalEgress = &egress;
    ConnectSequence seq = sequence();
    DisconnectSequence teardown(*service);
    // The callback below is an argument of the tunnel's own constructor and can't name the
    // finished object, so it goes through this pointer. It must be set before the first connect,
    // as it is right after construction.
    Tunnel* tunnelSeen = nullptr;
    QList<int> transactionalAtWrite;
    Tunnel tunnel({ service.get(), &seq, &teardown, {},
        [&](const QString&) {
            // Records the count at the moment the node's name is stored, which can't be read
            // afterwards because it is back to 0 by then.
            transactionalAtWrite << tunnelSeen->transactionalOperations();
            return Future<bool>::ready(true);
        },
        &lifecycle, {}, &egress,
        [&] {
            return QList<ServerNode> { nodeA, nodeB };
        } });
    tunnelSeen = &tunnel;

    // The restoration counts as a transactional operation, and so does a connect asked for meanwhile.
    Future<bool> restoring = egress.runStartupEgressRecovery({ nodeA, nodeB });
    // Read before anything is awaited; once the restoration has finished, the count would have
    // dropped again.
    EXPECT_EQ(tunnel.transactionalOperations(), 1);
    EXPECT_TRUE(tunnel.mayOutlastUiTimeout());
    Future<NodeSwitchResult> first = tunnel.connectNode(nodeA, QStringLiteral("cs-1"), true, RouteMode::global);
    EXPECT_EQ(tunnel.transactionalOperations(), 2);
    ASSERT_TRUE(await(restoring));
    ASSERT_TRUE(await(first).ok) << service->lastError().value_or(QString()).toStdString();
    EXPECT_FALSE(first.result().egressResult) << "the first connect starts the core";
    EXPECT_EQ(tunnel.transactionalOperations(), 0);

    const NodeSwitchResult second = await(tunnel.connectNode(nodeB, QStringLiteral("cs-1"), true, RouteMode::global));
    ASSERT_TRUE(second.ok) << service->lastError().value_or(QString()).toStdString();
    ASSERT_TRUE(second.egressResult);
    EXPECT_EQ(second.egressResult->status, EgressSwitchStatus::committed);
    EXPECT_EQ(log.count(QStringLiteral("[KilnCore] Native desktop TUN started successfully")), 1);
    // Together with the single adapter start above, this rules out both ways of changing node that
    // would replace the running adapter or core.
    EXPECT_FALSE(log.contains(QStringLiteral("fast TUN swap")));
    EXPECT_TRUE(bypassHolds(QStringLiteral("127.0.0.2")));
    EXPECT_EQ(service->currentNode()->name(), QStringLiteral("B"));
    // The first connect was asked for during the restoration; the switch, asked for with
    // nothing transactional running, was counted once its gate let it through.
    EXPECT_EQ(transactionalAtWrite, (QList<int> { 1, 1 }));
    EXPECT_EQ(tunnel.transactionalOperations(), 0);

    expectEcho(socksConnect(uint16_t(local.socksPort), "localhost", echo.port()), "through B after the switch");
    EXPECT_TRUE(journal(*newRecovery()).isEmpty());
    EXPECT_EQ(corePhase(), QStringLiteral("clean"));
    EXPECT_TRUE(service->selectionRestored());
}

} // namespace
