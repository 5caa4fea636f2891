// Wrappers of the core's exports: the lane batch swap in its worker, the transactional
// egress calls and the arm reply check, flows, bundles and the debug triggers' guard.

#include "tests/core/kiln_core_service_test_support.h"

#include "app/core/core_errors.h"
#include "app/core/egress_arm_result.h"
#include "app/core/egress_management_response.h"
#include "app/core/lane_swap_result.h"
#include "app/core/transactional_egress_core.h"

#include <gtest/gtest.h>

namespace {

// Drives the core's export wrappers and checks what they turn raw answers into: results, empty
// values, error codes or exceptions. The fixture's tests call makeService() first, then reach the
// core through bindings or service; core.script() sets what a named export answers and can be
// changed between calls. Worker calls come back as futures, so a test waits for one and then reads
// result(), which is also where a carried exception is thrown. The arm reply test needs no core,
// as it parses JSON values built in place.
class CoreExportsTest : public KilnCoreServiceTest {
protected:
    // These bindings have no pinned digest and are not initialized, so no library stands behind
    // them and the trigger has to throw instead of calling an export. The fixture's own bindings
    // report the crash triggers as present, so the guard can't be tried on those.
    void unloadedDebug()
    {
        auto unloaded = core.bindings({});
        unloaded->debugTriggerPanic();
    }
};

TEST_F(CoreExportsTest, BatchSwapCodesBecomeResults)
{
    makeService();
    // The return code picks the kind of result. Three lanes swapped gives applied(3); -1 means the
    // reason is in the error text; -7, another negative code, is kept as failed(-7). From
    // "swap_outbounds:lane_busy:p2 (retry later)" the prefix and the part from the space on are
    // dropped, leaving "lane_busy:p2". Text without the prefix is not passed on and becomes
    // "unknown".
    struct Case {
        const char* name;
        Json script;
        OutboundSwapResult expected;
    } cases[] = {
        { "applied", { { "rc", 3 } }, OutboundSwapResult::applied(3) },
        { "error with code", { { "rc", -1 }, { "last_error", "swap_outbounds:lane_busy:p2 (retry later)" } },
            OutboundSwapResult::error(QStringLiteral("lane_busy:p2")) },
        { "error without prefix", { { "rc", -1 }, { "last_error", "engine not running" } },
            OutboundSwapResult::error(QStringLiteral("unknown")) },
        { "failed", { { "rc", -7 } }, OutboundSwapResult::failed(-7) },
    };
    for (const Case& c : cases) {
        core.script({ { "exports", { { "zyn_swap_outbounds", c.script } } } });
        Future<OutboundSwapResult> swap = bindings->swapOutbounds(QStringLiteral("[{\"t\":\"p2\"}]"));
        ASSERT_TRUE(waitUntilReady(swap)) << c.name;
        EXPECT_EQ(swap.result(), c.expected) << c.name;
    }
    // The logged size is that of the request text, whose 12 characters are one byte each; the log
    // does not repeat the request itself.
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] swapOutbounds(12B) -> 3 (applied) (worker isolate)")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] swapOutbounds(12B) -> -7 (failed) (worker isolate)")));
    // Zero swapped lanes still counts as applied, so callers must not treat 0 as a failure. A bare
    // prefix with no code after it falls back to "unknown", as text without the prefix does.
    EXPECT_EQ(LaneSwapResult::fromCode(0, QString()), OutboundSwapResult::applied(0));
    EXPECT_EQ(LaneSwapResult::fromCode(-1, QStringLiteral("swap_outbounds:")), OutboundSwapResult::error(QStringLiteral("unknown")));
}

TEST_F(CoreExportsTest, ASwapWorkerThatDoesNotReturnIsGivenUpAfterFifteenSeconds)
{
    makeService();
    core.script({ { "exports", { { "zyn_swap_outbounds", { { "rc", -1 }, { "last_error", "swap_outbounds:stale" } } } } } });
    ASSERT_TRUE(waitUntilReady(bindings->swapOutbounds(QStringLiteral("[]")))); // leaves a pending error text
    // The hang keeps the worker inside the export until a later script replaces this one, so the
    // future can be settled by the time limit alone.
    core.script({ { "exports", { { "zyn_swap_outbounds", { { "hang", true } } } } } });
    Future<OutboundSwapResult> swap = bindings->swapOutbounds(QStringLiteral("[]"));
    // The limit is 15000 ms on the virtual clock: still pending at 14999, settled by the next
    // millisecond. No real waiting is involved.
    advance(Duration(14999));
    EXPECT_FALSE(swap.isReady());
    advance(Duration(1));
    ASSERT_TRUE(swap.isReady());
    // The core gave no code here, so the -2 comes from the wrapper. The "stale" text left by the
    // earlier call must not turn this into an error result.
    EXPECT_EQ(swap.result(), OutboundSwapResult::failed(-2));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] swapOutbounds worker did not return (error=timeout)")));
    // The worker returns late: its text reaches the core's own last error, never the pending one.
    core.script({ { "exports", { { "zyn_swap_outbounds", { { "rc", -1 }, { "last_error", "swap_outbounds:late" } } } } } });
    // Polled, because the abandoned worker finishes in its own time and no future is left to wait
    // on.
    ASSERT_TRUE(waitFor([this] { return bindings->lastError() == QStringLiteral("swap_outbounds:late"); }));
    // The one line belongs to the first call, the one that returned. The call that timed out adds
    // no result line, neither at the limit nor when its worker comes back.
    EXPECT_EQ(log.count(QStringLiteral("[ZynCore] swapOutbounds(2B) -> ")), 1);
}

TEST_F(CoreExportsTest, TransactionalCallsCheckTheirRequestsAndTheCapability)
{
    makeService();
    EXPECT_TRUE(bindings->supportsTransactionalEgress());
    // Even an empty object counts as a request, and recovery takes none; std::nullopt is how a
    // caller says there is no request.
    Future<std::optional<Json>> recovery
        = bindings->transactionalJsonCall(QStringLiteral("zyn_transactional_egress_recovery"), QStringLiteral("{}"));
    ASSERT_TRUE(waitUntilReady(recovery));
    // The refusal travels inside the future, so the call itself does not throw. ADD_FAILURE() is
    // reached if result() returns normally.
    try {
        recovery.result();
        ADD_FAILURE();
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("recovery does not accept request JSON"));
    }
    // The two rows fail for different reasons but share one message: the arm call is a known name
    // that lacks its request, while zyn_begin has a request but is not a transactional call.
    for (const auto& [name, request] :
        { std::pair<QString, std::optional<QString>> { QStringLiteral("zyn_transactional_egress_arm"), std::nullopt },
            std::pair<QString, std::optional<QString>> { QStringLiteral("zyn_begin"), QStringLiteral("{}") } }) {
        Future<std::optional<Json>> call = bindings->transactionalJsonCall(name, request);
        ASSERT_TRUE(waitUntilReady(call));
        try {
            call.result();
            ADD_FAILURE() << name.toStdString();
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("unsupported transactional JSON worker call"));
        }
    }
    Future<std::optional<Json>> state = bindings->transactionalJsonCall(QStringLiteral("zyn_transactional_egress_recovery"), std::nullopt);
    ASSERT_TRUE(waitUntilReady(state));
    ASSERT_TRUE(state.result().has_value());
    EXPECT_TRUE(state.result()->contains("ok"));

    // Two kinds of bad reply are kept apart. "[1,2]" is valid JSON but not an object, which gives
    // an empty value; "{broken" does not parse at all, which throws CoreFormatError from result().
    core.script({ { "exports", { { "zyn_transactional_egress_recovery", { { "reply", "[1,2]" } } } } } });
    Future<std::optional<Json>> notObject
        = bindings->transactionalJsonCall(QStringLiteral("zyn_transactional_egress_recovery"), std::nullopt);
    ASSERT_TRUE(waitUntilReady(notObject));
    EXPECT_FALSE(notObject.result().has_value());
    core.script({ { "exports", { { "zyn_transactional_egress_recovery", { { "reply", "{broken" } } } } } });
    Future<std::optional<Json>> broken = bindings->transactionalJsonCall(QStringLiteral("zyn_transactional_egress_recovery"), std::nullopt);
    ASSERT_TRUE(waitUntilReady(broken));
    EXPECT_THROW(broken.result(), CoreFormatError);

    core.script({ { "exports", { { "zyn_transactional_egress_build_capability_v1", { { "rc", 2 } } } } } });
    EXPECT_FALSE(bindings->supportsTransactionalEgress()); // asked each time
    Future<std::optional<Json>> unsupported
        = bindings->transactionalJsonCall(QStringLiteral("zyn_transactional_egress_recovery"), std::nullopt);
    // Checked without waiting: once the capability is refused, the future is already settled and
    // empty when the call returns.
    ASSERT_TRUE(unsupported.isReady());
    EXPECT_FALSE(unsupported.result().has_value());
}

TEST_F(CoreExportsTest, TheEgressFacadeCarriesTheCoresRefusalsInsideItsReplies)
{
    makeService();
    ASSERT_TRUE(initialize()); // the egress state lives in the core's data directory
    TransactionalEgressCore egress(*bindings);
    // Identity is asked for before any configure call, which the core refuses. The future still
    // succeeds, because the refusal is ordinary reply content; it becomes an exception when
    // parse() reads the reply, so callers must parse before they trust a value.
    Future<std::optional<Json>> early = egress.identity(QStringLiteral("{}"));
    ASSERT_TRUE(waitUntilReady(early));
    try {
        EgressManagementResponse::parse(early.result());
        ADD_FAILURE() << "identity before configure was accepted";
    } catch (const EgressManagementError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("invalid_lifecycle"));
    }
    Future<std::optional<Json>> recovery = egress.recovery();
    ASSERT_TRUE(waitUntilReady(recovery));
    EXPECT_NO_THROW(EgressManagementResponse::parse(recovery.result()));
    EXPECT_TRUE(egress.connectionSessionSupported());
    // Session support has an export of its own, and an answer of 2 there counts as not supported.
    // It is asked again on the second call, so the changed script shows at once.
    core.script({ { "exports", { { "zyn_transactional_egress_connection_session_v1", { { "rc", 2 } } } } } });
    EXPECT_FALSE(egress.connectionSessionSupported());
}

TEST(EgressArmResultTest, TheArmReplyIsCheckedFieldByField)
{
    auto envelope = [](Json result) { return std::optional<Json>(Json { { "ok", true }, { "result", std::move(result) } }); };
    const Json good
        = { { "status", "already_committed" }, { "operation_id", "op-1" }, { "generation_id", 5 }, { "config_fingerprint", "fp" } };
    // The caller passes the fingerprint and operation id it armed with, and parse() compares them
    // with the reply. The result keeps just the status and the generation.
    EXPECT_EQ(EgressArmResult::parse(envelope(good), QStringLiteral("fp"), QStringLiteral("op-1")),
        (EgressArmResult { QStringLiteral("already_committed"), 5 }));
    // Works on a copy, so good stays valid and a row built from it has a single wrong field, which
    // ties the expected message to that field.
    auto with = [&good](const char* key, Json value) {
        Json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    // Every required field is still right here; the one unknown field is enough to refuse the
    // reply.
    Json extra = good;
    extra["note"] = "x";
    Json armedAtGenerationZero = with("status", "armed");
    armedAtGenerationZero["generation_id"] = 0;
    // The generation must be a whole number in range: 9007199254740992 is 2^53, one above the
    // largest integer up to which a double holds every whole number exactly, and 1.5 is not whole.
    // An error reply with the unlisted code "bogus" is itself a format error, so its code does not
    // reach the caller. A missing reply and an array are refused with the same message.
    struct Case {
        std::optional<Json> reply;
        const char* error;
    } cases[] = {
        { envelope(extra), "egress management fields do not match schema" },
        { envelope(armedAtGenerationZero), "invalid egress generation_id" },
        { envelope(with("generation_id", 9007199254740992LL)), "invalid egress generation_id" },
        { envelope(with("generation_id", 1.5)), "invalid egress generation_id" },
        { envelope(with("status", "pending")), "invalid egress arm status" },
        { envelope(with("operation_id", "op-2")), "egress arm identity mismatch" },
        { envelope(with("config_fingerprint", "other")), "egress arm identity mismatch" },
        { std::optional<Json>(Json { { "ok", true }, { "result", 1 } }), "invalid egress management success envelope" },
        { std::optional<Json>(Json { { "ok", false }, { "error_code", "bogus" }, { "error", "e" } }), "invalid egress management error" },
        { std::optional<Json>(Json::array()), "egress management response must be an object" },
        { std::nullopt, "egress management response must be an object" },
    };
    for (const Case& c : cases) {
        try {
            EgressArmResult::parse(c.reply, QStringLiteral("fp"), QStringLiteral("op-1"));
            ADD_FAILURE() << c.error;
        } catch (const EgressFormatError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.error));
        }
    }
    // A well-formed refusal with a known code takes the other path: EgressManagementError carrying
    // that code, not EgressFormatError. Callers need both handlers to tell a refusing core from a
    // malformed reply.
    try {
        EgressArmResult::parse(
            Json { { "ok", false }, { "error_code", "not_armed" }, { "error", "no arm" } }, QStringLiteral("fp"), QStringLiteral("op-1"));
        ADD_FAILURE();
    } catch (const EgressManagementError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("not_armed"));
    }
}

TEST_F(CoreExportsTest, FlowAcknowledgementsAreAllOrNothing)
{
    makeService();
    ASSERT_TRUE(initialize());
    const QString id(32, QLatin1Char('a'));
    // An entry is a flow id of 32 lowercase characters, a colon and a revision. These two
    // revisions are the ends of the accepted range, 1 and 4294967295, the largest 32-bit unsigned
    // value.
    EXPECT_TRUE(service->acknowledgeUploadedFlows({ id + QStringLiteral(":1"), id + QStringLiteral(":4294967295") }));
    // Each bad entry is sent after a good one, so false shows that the good one does not save the
    // batch. The rows cover an uppercase id, an empty id, revisions 0 and 4294967296, a revision
    // that is no number, a missing revision, and an id of 31 characters.
    for (const QString& bad : { QString(32, QLatin1Char('A')) + QStringLiteral(":1"), QStringLiteral(":1"), id + QStringLiteral(":0"),
             id + QStringLiteral(":4294967296"), id + QStringLiteral(":x"), id, id.left(31) + QStringLiteral(":1") })
        EXPECT_FALSE(service->acknowledgeUploadedFlows({ id + QStringLiteral(":2"), bad })) << bad.toStdString();
    EXPECT_FALSE(service->acknowledgeUploadedFlows({}));
    // Finds the batch limit from both sides: 501 records are refused, and the same list less its
    // first record, 500, is accepted. Revisions start at 1 because 0 is outside the range.
    Json many = Json::array();
    for (int i = 0; i < 501; ++i)
        many.push_back({ { "flow_id", id.toStdString() }, { "record_revision", i + 1 } });
    EXPECT_FALSE(bindings->acknowledgeUploadedFlows(many));
    many.erase(many.begin());
    EXPECT_TRUE(bindings->acknowledgeUploadedFlows(many));
    EXPECT_TRUE(service->pendingFlowRecords().has_value());
}

TEST_F(CoreExportsTest, BundleAndDebugWrappers)
{
    makeService();
    // A blank id and a zero second argument are both turned away by the wrapper with -1. The
    // missing log line shows that neither got as far as the logged call.
    EXPECT_EQ(bindings->bundleClearRemoteKillSwitch(QStringLiteral("   "), 3), -1);
    EXPECT_EQ(bindings->bundleClearRemoteKillSwitch(QStringLiteral("ks-1"), 0), -1);
    EXPECT_FALSE(log.contains(QStringLiteral("bundleClearRemoteKillSwitch()")));
    EXPECT_EQ(bindings->setClientIdentityFields(QStringLiteral("hash"), std::nullopt, QString(), QStringLiteral("node-1")), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] bundleSetClientIdentity(47B) -> 0")));
    EXPECT_TRUE(bindings->bundleStatus().has_value());
    EXPECT_TRUE(bindings->bundleRuntimeCapability().has_value());
    EXPECT_TRUE(bindings->hasDebugCrashTriggers());
    EXPECT_THROW(unloadedDebug(), CoreStateError);
}

} // namespace
