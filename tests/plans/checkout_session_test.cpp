// The checkout's submission and recovery against a scripted query client and an in-memory
// fence store: every path of the submission state machine and the fence rules around it.

#include "app/plans/checkout_session.h"
#include "app/plans/plan_order_api.h"
#include "app/plans/plan_order_errors.h"
#include "app/runtime/spawn.h"
#include "app/transport/encrypted_http_errors.h"

#include "tests/plans/fence_memory_storage.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QSet>

namespace {

using Notice = CheckoutSession::Notice;

Plan proPlan()
{
    Plan p;
    p.id = 2;
    p.name = QStringLiteral("Pro");
    p.month_price = 3000;
    p.quarter_price = 8500;
    return p;
}

std::exception_ptr serviceError(qint64 code, const char* message)
{
    return std::make_exception_ptr(EncryptedHttpException(QString::fromLatin1(message), code));
}

class CheckoutRig {
public:
    explicit CheckoutRig(Plan plan = proPlan())
        : fences(storage.bind())
        , api(PlanOrderApi::Dependencies { &query, [this](const QString& key) { return flags.contains(key); },
              [this] {
                  return Future<Json>::ready(Json { { "balance", balanceCents } });
              } })
        , plan(std::move(plan))
    {
        query.answers.insert(
            QStringLiteral("pay.methods"), Json { { "items", Json::array({ Json { { "id", 1 }, { "name", "Card" } } }) } });
        query.answers.insert(QStringLiteral("coupon.check"), Json::object());
    }

    // A checkout opened on the plan, recovery finished.
    CheckoutSession& open()
    {
        CheckoutSession::Inputs in { plan, currentPlanId, currentActive, QStringLiteral("AIRPORT_TEST"), QStringLiteral("user-uuid") };
        CheckoutSession::Hooks hooks;
        hooks.choosePaymentMethod = [this](QString orderId, double due) {
            chooserCalls.append({ orderId, due });
            return chosen;
        };
        hooks.awaitPayment = [this](QString) {
            ++awaitCalls;
            return Future<bool>::ready(userSaysPaid);
        };
        hooks.showPurchaseSuccess = [this] {
            ++successDialogs;
            return Future<void>::ready();
        };
        hooks.openUrl = [this](const QUrl& url) {
            opened.append(url.toString());
            return Future<bool>::ready(urlHandlerTakes);
        };
        hooks.onDone = [this] { ++done; };
        hooks.presentError = [](const std::exception_ptr&, const QString& scenario) {
            return CheckoutSession::PresentedError { QStringLiteral("shown for ") + scenario, QStringLiteral("trace-1") };
        };
        hooks.appLog = [this](const QString& line) { log.append(line); };
        hooks.setPaymentFlowActive = [this](const QString& flow, bool active) { flows.append({ flow, active }); };
        hooks.randomBytes = [](int n) { return QByteArray(n, '\x7f'); };
        hooks.nowMs = [] { return qint64(1'700'000'000'000); };
        session = std::make_unique<CheckoutSession>(in, api, fences, hooks);
        session->start();
        return *session;
    }

    void submit(const QString& coupon = QString())
    {
        session->setCoupon(coupon);
        const Future<void> running = toFuture(session->submitOrder());
        EXPECT_TRUE(running.isReady());
    }

    // Arms a fence for the plan as an earlier checkout would have, by default a minute ago.
    void leaveFence(const QString& orderId, qint64 createdAtMs = 1'700'000'000'000 - 60'000)
    {
        PlanOrderFenceRecord record { QStringLiteral("earlier-attempt-0000000001"), QStringLiteral("month_price"), createdAtMs, QString(),
            orderId };
        const PlanOrderFence::Scope scope { QStringLiteral("AIRPORT_TEST"), QStringLiteral("user-uuid"), plan.id };
        const Future<PlanOrderFenceRecord> armed = toFuture(fences.arm(PlanOrderFence::scopeKey(scope), record));
        ASSERT_TRUE(armed.isReady() && !armed.hasError());
    }

    void orderReply(Json reply) { query.answers.insert(QStringLiteral("plan.order"), std::move(reply)); }
    void orderStatus(int status, qint64 total = 3000)
    {
        query.answers.insert(QStringLiteral("order.detail"),
            Json { { "order", { { "trade_no", "O-1" }, { "status", status }, { "total_amount", total } } } });
    }
    const FakeQueryClient::Call* last(const char* op) const
    {
        for (auto it = query.calls.crbegin(); it != query.calls.crend(); ++it)
            if (it->op == QLatin1String(op))
                return &*it;
        return nullptr;
    }

    FakeQueryClient query;
    FenceMemoryStorage storage;
    PlanOrderFence fences;
    QSet<QString> flags;
    qint64 balanceCents = 0;
    PlanOrderApi api;
    Plan plan;
    std::optional<qint64> currentPlanId = 1;
    bool currentActive = true;
    Future<std::optional<Json>> chosen = Future<std::optional<Json>>::ready(std::nullopt);
    bool userSaysPaid = true;
    bool urlHandlerTakes = true;
    QList<std::pair<QString, double>> chooserCalls;
    int awaitCalls = 0;
    int successDialogs = 0;
    int done = 0;
    QStringList opened;
    QStringList log;
    QList<std::pair<QString, bool>> flows;
    std::unique_ptr<CheckoutSession> session;
};

TEST(CheckoutSessionTest, OpensReadyOnTheFirstPeriodAfterTheRecoveryWithTheBalance)
{
    CheckoutRig rig;
    rig.balanceCents = 1234;
    CheckoutSession& s = rig.open();
    EXPECT_TRUE(s.restored());
    EXPECT_EQ(s.selectedPeriod(), QStringLiteral("month_price"));
    EXPECT_EQ(s.balance(), 12.34);
    EXPECT_TRUE(s.balanceLoaded());
    EXPECT_EQ(s.action(), CheckoutSession::Action::submit);
    EXPECT_TRUE(s.actionEnabled());
    EXPECT_EQ(s.paymentMethods().size(), 1);
    EXPECT_EQ(s.status(), CheckoutSession::Status {});
}

TEST(CheckoutSessionTest, APlanWithoutPricesKeepsTheButtonDisabled)
{
    Plan none;
    none.id = 4;
    CheckoutRig rig(none);
    CheckoutSession& s = rig.open();
    EXPECT_EQ(s.selectedPeriod(), QStringLiteral("month_price"));
    EXPECT_TRUE(s.periods().isEmpty());
    EXPECT_FALSE(s.actionEnabled());
    rig.submit();
    EXPECT_EQ(rig.query.count("plan.order"), 0);
}

TEST(CheckoutSessionTest, CoversWithTheBalanceAndShowsWhatIsLeftToPay)
{
    CheckoutRig rig;
    rig.balanceCents = 4000;
    CheckoutSession& s = rig.open();
    EXPECT_TRUE(s.covered());
    EXPECT_EQ(s.action(), CheckoutSession::Action::payWithBalance);
    s.selectPeriod(QStringLiteral("quarter_price"));
    EXPECT_FALSE(s.covered());
    EXPECT_DOUBLE_EQ(CheckoutSession::amountToPay(s.selectedPrice(), *s.balance()), 45.0);
    EXPECT_DOUBLE_EQ(CheckoutSession::amountToPay(10.0, 40.0), 0.0) << "never below zero";
}

TEST(CheckoutSessionTest, AnEmptyCouponSendsNoCheckAndNoCouponParameter)
{
    CheckoutRig rig;
    rig.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
    rig.open();
    rig.submit(QStringLiteral("   "));
    EXPECT_EQ(rig.query.count("coupon.check"), 0);
    const auto* order = rig.last("plan.order");
    ASSERT_NE(order, nullptr);
    EXPECT_FALSE(order->params.contains("coupon"));
    EXPECT_EQ(order->params["pid"], 2);
    EXPECT_EQ(order->params["period"], "month_price");
    EXPECT_EQ(order->params["operation_id"], std::string(QByteArray(24, '\x7f').toBase64(QByteArray::Base64UrlEncoding).constData()));
    EXPECT_EQ(QString::fromStdString(order->params["operation_id"]).size(), 32);
}

TEST(CheckoutSessionTest, ARejectedCouponStopsBeforeAnyFence)
{
    CheckoutRig rig;
    rig.query.failures.insert(QStringLiteral("coupon.check"), serviceError(4003, "coupon not valid"));
    CheckoutSession& s = rig.open();
    rig.submit(QStringLiteral("NOPE"));
    EXPECT_EQ(rig.query.count("plan.order"), 0);
    EXPECT_EQ(rig.storage.records(), Json::object());
    EXPECT_EQ(s.status().notice, Notice::serviceMessage);
    EXPECT_EQ(s.status().argument, QStringLiteral("coupon not valid")) << "the service's reason";
    EXPECT_TRUE(s.status().isError);
    EXPECT_FALSE(s.submitting());
    EXPECT_TRUE(s.actionEnabled()) << "nothing was ordered: the user may try again";

    CheckoutRig unreachable;
    unreachable.query.failures.insert(
        QStringLiteral("coupon.check"), std::make_exception_ptr(std::runtime_error("SocketException: connection refused")));
    CheckoutSession& u = unreachable.open();
    unreachable.submit(QStringLiteral("DEMO10"));
    EXPECT_EQ(unreachable.query.count("plan.order"), 0);
    EXPECT_EQ(u.status().notice, Notice::networkFailure);
}

TEST(CheckoutSessionTest, ACouponThatBreaksTheRecordRulesArmsNothing)
{
    CheckoutRig rig;
    CheckoutSession& s = rig.open();
    rig.submit(QString(513, QLatin1Char('c')));
    EXPECT_EQ(rig.query.count("coupon.check"), 1);
    EXPECT_EQ(rig.query.count("plan.order"), 0);
    EXPECT_EQ(rig.storage.records(), Json::object());
    EXPECT_EQ(s.status().notice, Notice::serviceFailure);
}

TEST(CheckoutSessionTest, APaidReplyCountsOnlyOnceTheOrderSaysSo)
{
    CheckoutRig paid;
    paid.orderReply(Json { { "oid", "O-1" }, { "paid", true } });
    paid.orderStatus(3);
    CheckoutSession& s = paid.open();
    paid.submit();
    EXPECT_EQ(paid.query.count("order.detail"), 1);
    EXPECT_EQ(paid.query.count("plan.pay"), 0);
    EXPECT_EQ(paid.successDialogs, 1);
    EXPECT_EQ(paid.done, 1);
    EXPECT_EQ(paid.storage.records(), Json::object()) << "the fence is cleared";
    EXPECT_EQ(paid.storage.settled.size(), 1);
    EXPECT_EQ(s.status().notice, Notice::paymentConfirmed);
    EXPECT_TRUE(paid.chooserCalls.isEmpty());

    // "paid" that the order's own status does not confirm is not believed.
    CheckoutRig claimed;
    claimed.orderReply(Json { { "oid", "O-1" }, { "paid", "1" } });
    claimed.orderStatus(0);
    CheckoutSession& c = claimed.open();
    claimed.submit();
    EXPECT_EQ(claimed.done, 0);
    EXPECT_EQ(claimed.successDialogs, 0);
    EXPECT_TRUE(c.outcomeUncertain());
    ASSERT_EQ(claimed.storage.records().size(), 1u);
    EXPECT_EQ(claimed.storage.records().begin()->at("order_id"), "O-1");
    EXPECT_EQ(c.action(), CheckoutSession::Action::openOrders);
}

TEST(CheckoutSessionTest, TheAmountDueComesFromTheReplyThenThePriceAndWithACouponFromTheOrder)
{
    struct Case {
        const char* name;
        Json reply;
        QString coupon;
        double due;
    };
    const Case cases[] = {
        { "fullPrice", Json { { "oid", "O-1" }, { "full_price", 28.5 }, { "balance", 1 }, { "recharge_amount", 2 } }, QString(), 28.5 },
        { "balancePlusRecharge", Json { { "oid", "O-1" }, { "balance", 5 }, { "recharge_amount", 20 }, { "need_recharge", true } },
            QString(), 25 },
        { "periodPrice", Json { { "oid", "O-1" }, { "recharge_amount", 20 } }, QString(), 30 },
        { "couponOrderTotal", Json { { "oid", "O-1" }, { "full_price", 30 } }, QStringLiteral("DEMO10"), 27 },
    };
    for (const Case& c : cases) {
        CheckoutRig rig;
        rig.orderReply(c.reply);
        rig.orderStatus(0, 2700);
        rig.open();
        rig.submit(c.coupon);
        ASSERT_EQ(rig.chooserCalls.size(), 1) << c.name;
        EXPECT_DOUBLE_EQ(rig.chooserCalls.first().second, c.due) << c.name;
        EXPECT_DOUBLE_EQ(rig.session->amountDue(), c.due) << c.name << ": the page shows what the order costs";
        EXPECT_EQ(rig.chooserCalls.first().first, QStringLiteral("O-1"));
        EXPECT_TRUE(rig.session->orderPlaced()) << c.name;
        EXPECT_FALSE(rig.session->submitting());
        EXPECT_EQ(rig.session->action(), CheckoutSession::Action::openOrders) << "closing the dialog leaves the order placed";
    }
}

TEST(CheckoutSessionTest, PaysFromTheBalanceWhenItCoversTheAmountAndNoRechargeIsAsked)
{
    CheckoutRig rig;
    rig.balanceCents = 1000;
    rig.plan.month_price = 1000;
    rig.orderReply(Json { { "oid", "O-1" }, { "full_price", 10 } });
    rig.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", "" } });
    rig.orderStatus(3, 1000);
    CheckoutSession& s = rig.open();
    rig.submit();
    const auto* pay = rig.last("plan.pay");
    ASSERT_NE(pay, nullptr);
    EXPECT_EQ(pay->params["mid"], -1);
    EXPECT_EQ(pay->params["oid"], "O-1");
    EXPECT_EQ(rig.done, 1) << "an empty URL is verified at once";
    EXPECT_TRUE(rig.chooserCalls.isEmpty());
    EXPECT_EQ(s.status().notice, Notice::paymentConfirmed);

    CheckoutRig recharge;
    recharge.balanceCents = 1000;
    recharge.plan.month_price = 1000;
    recharge.orderReply(Json { { "oid", "O-1" }, { "full_price", 10 }, { "need_recharge", true } });
    recharge.open();
    recharge.submit();
    EXPECT_EQ(recharge.query.count("plan.pay"), 0);
    EXPECT_EQ(recharge.chooserCalls.size(), 1);
}

TEST(CheckoutSessionTest, AMethodPaymentOpensThePageThroughTheUrlHandlerAndVerifies)
{
    CheckoutRig rig;
    rig.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
    rig.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", " https://127.0.0.1:9443/pay/O-1 " } });
    rig.orderStatus(3);
    rig.chosen = Future<std::optional<Json>>::ready(Json(1));
    CheckoutSession& s = rig.open();
    rig.submit();
    EXPECT_EQ(rig.last("plan.pay")->params["mid"], 1);
    EXPECT_EQ(rig.opened, QStringList { QStringLiteral("https://127.0.0.1:9443/pay/O-1") });
    EXPECT_EQ(rig.awaitCalls, 1);
    EXPECT_EQ(rig.done, 1);
    EXPECT_EQ(s.status().notice, Notice::paymentConfirmed);
    EXPECT_TRUE(rig.flows.contains(std::pair(QStringLiteral("payment_order"), true)));

    // The handler refusing the address is no launch: the user is shown the link.
    CheckoutRig refused;
    refused.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
    refused.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", "https://127.0.0.1:9443/pay/O-1" } });
    refused.chosen = Future<std::optional<Json>>::ready(Json("wallet"));
    refused.urlHandlerTakes = false;
    CheckoutSession& r = refused.open();
    refused.submit();
    EXPECT_EQ(refused.awaitCalls, 0);
    EXPECT_EQ(r.status().notice, Notice::openManually);
    EXPECT_EQ(r.status().argument, QStringLiteral("https://127.0.0.1:9443/pay/O-1"));
    EXPECT_TRUE(r.status().isError);
    EXPECT_TRUE(r.orderPlaced());
}

TEST(CheckoutSessionTest, PaymentUrlsThatAreNotHttpsAreNeverOpened)
{
    for (const char* url : { "http://127.0.0.1/pay", "https://user@127.0.0.1/pay", "javascript:alert(1)" }) {
        CheckoutRig rig;
        rig.balanceCents = 5000;
        rig.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
        rig.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", url } });
        CheckoutSession& s = rig.open();
        rig.submit();
        EXPECT_TRUE(rig.opened.isEmpty()) << url;
        EXPECT_TRUE(s.outcomeUncertain()) << url;
        EXPECT_EQ(s.status().notice, Notice::outcomeUncertain) << url;
    }
    CheckoutRig method;
    method.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
    method.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", "http://127.0.0.1/pay" } });
    method.chosen = Future<std::optional<Json>>::ready(Json(1));
    CheckoutSession& m = method.open();
    method.submit();
    EXPECT_TRUE(method.opened.isEmpty());
    EXPECT_EQ(m.status().notice, Notice::paymentCreationFailed) << "invalid payment redirect URL is no service message";
}

TEST(CheckoutSessionTest, AFailureAfterTheFenceIsArmedLeavesTheOutcomeUncertain)
{
    CheckoutRig rig;
    rig.query.failures.insert(QStringLiteral("plan.order"), serviceError(5001, "operation outcome unknown, do not submit again"));
    CheckoutSession& s = rig.open();
    rig.submit();
    EXPECT_TRUE(s.outcomeUncertain());
    EXPECT_EQ(s.status().notice, Notice::outcomeUncertain);
    EXPECT_EQ(rig.storage.records().size(), 1u) << "the fence keeps the attempt";
    EXPECT_EQ(rig.storage.records().begin()->at("order_id"), "");
    EXPECT_EQ(s.action(), CheckoutSession::Action::openOrders);
    rig.submit();
    EXPECT_EQ(rig.query.count("plan.order"), 1) << "never a second submission from this checkout";
    for (const QString& line : rig.log)
        EXPECT_FALSE(line.contains(QStringLiteral("127.0.0.1"))) << "logged errors are redacted";
}

TEST(CheckoutSessionTest, AReplyWithoutAnOrderNumberIsUncertain)
{
    CheckoutRig rig;
    rig.orderReply(Json { { "oid", 42 } });
    CheckoutSession& s = rig.open();
    rig.submit();
    EXPECT_TRUE(s.outcomeUncertain());
    EXPECT_FALSE(s.orderPlaced());
}

TEST(CheckoutSessionTest, ASecondQuickSubmitPlacesNoSecondOrder)
{
    CheckoutRig rig;
    rig.query.held.insert(QStringLiteral("plan.order"));
    CheckoutSession& s = rig.open();
    const Future<void> first = toFuture(s.submitOrder());
    const Future<void> second = toFuture(s.submitOrder());
    EXPECT_TRUE(second.isReady());
    EXPECT_TRUE(s.submitting());
    EXPECT_FALSE(s.actionEnabled());
    rig.query.release(QStringLiteral("plan.order"), Json { { "oid", "O-1" }, { "full_price", 30 } });
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(rig.query.count("plan.order"), 1);
}

TEST(CheckoutSessionTest, AnotherCheckoutsUnresolvedFenceBlocksUntilItsOrderIsKnownFinal)
{
    struct Case {
        const char* name;
        bool orderCancel;
        QString existingOrder;
        const char* status; // the JSON of order.detail's "status"; nullptr: none sent
        bool detailFails;
        bool newOrderPlaced;
        Notice notice;
    };
    const Case cases[] = {
        { "cancellableService", true, QStringLiteral("O-9"), "2", false, false, Notice::existingOrder },
        { "lostReply", false, QString(), "0", false, false, Notice::outcomeUncertain },
        { "pendingOrder", false, QStringLiteral("O-9"), "0", false, false, Notice::existingOrder },
        { "processingOrder", false, QStringLiteral("O-9"), "1", false, false, Notice::existingOrder },
        { "processingOrderAsText", false, QStringLiteral("O-9"), "\" Processing \"", false, false, Notice::existingOrder },
        { "statusMissing", false, QStringLiteral("O-9"), nullptr, false, false, Notice::existingOrder },
        { "statusNull", false, QStringLiteral("O-9"), "null", false, false, Notice::existingOrder },
        { "statusUnknownText", false, QStringLiteral("O-9"), "\"on_hold\"", false, false, Notice::existingOrder },
        { "statusOutOfRange", false, QStringLiteral("O-9"), "7", false, false, Notice::existingOrder },
        { "statusFractional", false, QStringLiteral("O-9"), "3.0", false, false, Notice::existingOrder },
        { "detailUnreadable", false, QStringLiteral("O-9"), "2", true, false, Notice::existingOrder },
        { "cancelledOrder", false, QStringLiteral("O-9"), "2", false, true, Notice::none },
        { "completedOrder", false, QStringLiteral("O-9"), "\"paid\"", false, true, Notice::none },
        { "discountedOrder", false, QStringLiteral("O-9"), "4", false, true, Notice::none },
    };
    for (const Case& c : cases) {
        CheckoutRig rig;
        if (c.orderCancel)
            rig.flags.insert(QStringLiteral("order_cancel"));
        rig.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
        CheckoutSession& s = rig.open();
        // The earlier checkout's fence appears after this one's recovery.
        rig.leaveFence(c.existingOrder);
        Json order { { "trade_no", "O-9" } };
        if (c.status)
            order["status"] = Json::parse(c.status);
        rig.query.answers.insert(QStringLiteral("order.detail"), Json { { "order", order } });
        if (c.detailFails)
            rig.query.failures.insert(QStringLiteral("order.detail"), serviceError(5000, "order detail unavailable"));
        rig.submit();
        EXPECT_EQ(rig.query.count("plan.order") == 1, c.newOrderPlaced) << c.name;
        EXPECT_EQ(s.status().notice, c.notice) << c.name;
        if (!c.newOrderPlaced) {
            ASSERT_TRUE(s.armedFence()) << c.name;
            EXPECT_EQ(s.armedFence()->orderId, c.existingOrder) << c.name;
            EXPECT_EQ(rig.storage.records().size(), 1u) << c.name;
            EXPECT_EQ(s.action(), CheckoutSession::Action::openOrders) << c.name;
        }
    }
}

TEST(CheckoutSessionTest, TheStoreRefusesThe257thUnresolvedSubmission)
{
    CheckoutRig rig;
    Json records = Json::object();
    for (int i = 0; i < 256; ++i) {
        std::string key = QString::number(i, 16).rightJustified(64, QLatin1Char('0')).toStdString();
        records[key] = Json { { "attempt_id", "attempt-00000000000" + std::to_string(1000 + i) }, { "period", "month_price" },
            { "created_at_unix_ms", 1 + i }, { "coupon_code", "" }, { "order_id", "" } };
    }
    rig.storage.stored = SecureReadResult { SecureReadStatus::value, compactJsonText(Json { { "version", 1 }, { "records", records } }) };
    CheckoutSession& s = rig.open();
    rig.submit();
    EXPECT_EQ(rig.query.count("plan.order"), 0);
    EXPECT_EQ(s.status().notice, Notice::serviceFailure);
    EXPECT_TRUE(std::any_of(rig.log.begin(), rig.log.end(),
        [](const QString& line) { return line.contains(QStringLiteral("too many unresolved plan order submissions")); }));
}

TEST(CheckoutSessionTest, VerificationThatFindsTheOrderUnpaidIsUncertain)
{
    CheckoutRig rig;
    rig.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
    rig.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", "https://127.0.0.1:9443/pay/O-1" } });
    rig.orderStatus(1);
    rig.chosen = Future<std::optional<Json>>::ready(Json(1));
    CheckoutSession& s = rig.open();
    rig.submit();
    EXPECT_TRUE(s.outcomeUncertain());
    EXPECT_EQ(rig.done, 0);
    EXPECT_EQ(rig.storage.records().size(), 1u);
}

struct RecoveryCase {
    const char* name;
    QString fenceOrder; // empty: the reply was lost
    std::optional<int> status; // order.detail's, when asked
    bool idempotency;
    bool orderCancel;
    bool restoreFails;
    // Expected:
    bool fenceKept;
    bool orderPlaced;
    bool uncertain;
    bool done;
    Notice notice;
};

class CheckoutRecoveryTest : public ::testing::TestWithParam<RecoveryCase> { };

TEST_P(CheckoutRecoveryTest, PresentsTheOutcome)
{
    const RecoveryCase& c = GetParam();
    CheckoutRig rig;
    if (c.idempotency)
        rig.flags.insert(QStringLiteral("plan_order_idempotency"));
    if (c.orderCancel)
        rig.flags.insert(QStringLiteral("order_cancel"));
    rig.leaveFence(c.fenceOrder);
    if (c.idempotency)
        rig.orderReply(Json { { "oid", "O-7" } });
    if (c.status)
        rig.query.answers.insert(QStringLiteral("order.detail"), Json { { "trade_no", "O-7" }, { "status", *c.status } });
    if (c.restoreFails)
        rig.storage.stored = SecureReadResult { SecureReadStatus::value, QStringLiteral("{\"version\": 9, \"records\": 3}") };
    CheckoutSession& s = rig.open();
    EXPECT_TRUE(s.restored());
    EXPECT_EQ(rig.storage.records().size() == 1u && !c.restoreFails, c.fenceKept);
    EXPECT_EQ(s.orderPlaced(), c.orderPlaced);
    EXPECT_EQ(s.outcomeUncertain(), c.uncertain);
    EXPECT_EQ(rig.done, c.done ? 1 : 0);
    EXPECT_EQ(s.status().notice, c.notice);
    if (c.idempotency && c.fenceOrder.isEmpty()) {
        const auto* resent = rig.last("plan.order");
        ASSERT_NE(resent, nullptr);
        EXPECT_EQ(resent->params["operation_id"], "earlier-attempt-0000000001");
        EXPECT_EQ(resent->params["period"], "month_price");
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CheckoutRecoveryTest,
    ::testing::Values(
        RecoveryCase { "pendingOrder", QStringLiteral("O-7"), 0, false, true, false, true, true, false, false, Notice::existingOrder },
        RecoveryCase { "processingOrder", QStringLiteral("O-7"), 1, false, true, false, true, true, false, false, Notice::existingOrder },
        RecoveryCase { "paidOrder", QStringLiteral("O-7"), 3, false, true, false, false, true, false, true, Notice::paymentConfirmed },
        RecoveryCase {
            "discountedOrder", QStringLiteral("O-7"), 4, false, true, false, false, true, false, true, Notice::paymentConfirmed },
        RecoveryCase { "cancelledOrder", QStringLiteral("O-7"), 2, false, true, false, false, false, false, false, Notice::none },
        RecoveryCase { "unreadableStatus", QStringLiteral("O-7"), 7, false, true, false, true, true, false, false, Notice::existingOrder },
        RecoveryCase { "lostReplyWithoutIdempotency", QString(), std::nullopt, false, true, false, true, false, true, false,
            Notice::outcomeUncertain },
        RecoveryCase { "lostReplyResentIdempotently", QString(), 0, true, true, false, true, true, false, false, Notice::existingOrder },
        RecoveryCase { "withoutCancelAnOpenOrderStillBlocks", QStringLiteral("O-7"), 0, false, false, false, true, true, false, false,
            Notice::existingOrder },
        RecoveryCase { "withoutCancelALostReplyStillBlocks", QString(), std::nullopt, false, false, false, true, false, true, false,
            Notice::outcomeUncertain },
        RecoveryCase {
            "unreadableStore", QString(), std::nullopt, false, true, true, false, false, true, false, Notice::outcomeUncertain }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckoutRecoveryTest, AFenceThatCannotBeClearedKeepsBlocking)
{
    CheckoutRig rig;
    rig.flags.insert(QStringLiteral("order_cancel"));
    rig.leaveFence(QStringLiteral("O-7"));
    rig.storage.failSettle = true;
    rig.query.answers.insert(QStringLiteral("order.detail"), Json { { "trade_no", "O-7" }, { "status", 2 } });
    CheckoutSession& s = rig.open();
    EXPECT_EQ(rig.storage.records().size(), 1u);
    EXPECT_TRUE(s.armedFence());
    EXPECT_EQ(s.status().notice, Notice::existingOrder);
    EXPECT_FALSE(s.actionEnabled() && s.action() != CheckoutSession::Action::openOrders);
}

TEST(CheckoutRecoveryTest, AVerificationErrorIsShownWithItsTrace)
{
    CheckoutRig rig;
    rig.flags.insert(QStringLiteral("plan_order_idempotency"));
    rig.leaveFence(QString());
    rig.query.failures.insert(QStringLiteral("plan.order"), serviceError(5001, "outcome unknown"));
    CheckoutSession& s = rig.open();
    EXPECT_TRUE(s.outcomeUncertain());
    EXPECT_EQ(s.status().argument, QStringLiteral("shown for plan-order-recovery"));
    EXPECT_EQ(s.status().traceId, QStringLiteral("trace-1"));
}

// A submission whose reply was lost, on a service that cannot answer a repeat idempotently:
// the order list decides between its order, no order, and still not known.
TEST(CheckoutRecoveryTest, ALostReplyIsSettledByTheOrderList)
{
    constexpr qint64 kNow = 1'700'000'000'000;
    constexpr qint64 kMinute = 60'000;
    struct Case {
        const char* name;
        qint64 fenceAgeMs;
        Json items; // "order.list"; a string: the list fails
        // Expected:
        bool fenceKept;
        QString fenceOrder;
        Notice notice;
    };
    // Created relative to the fence, in the service's seconds.
    const auto at = [&](qint64 fenceAgeMs, qint64 offsetMs) { return (kNow - fenceAgeMs + offsetMs) / 1000; };
    const auto order = [](const char* tradeNo, Json planId, Json status, Json created) {
        Json o { { "trade_no", tradeNo }, { "total_amount", 3000 } };
        if (!planId.is_null())
            o["plan_id"] = planId;
        if (!status.is_null())
            o["status"] = status;
        if (!created.is_null())
            o["created_at"] = created;
        return o;
    };
    const qint64 old = 10 * kMinute;
    const Case cases[] = {
        { "nothingListedLongAfter", old, Json::array(), false, QString(), Notice::none },
        { "onlyOtherPlansOlderOrdersAndFinalOnes", old,
            Json::array({ order("O-2", 1, 0, at(old, 30'000)), order("O-3", 2, 0, at(old, -60 * kMinute)),
                order("O-4", 2, 2, at(old, 30'000)), order("O-5", "2", "completed", at(old, 30'000)) }),
            false, QString(), Notice::none },
        { "nothingListedYet", kMinute, Json::array(), true, QString(), Notice::outcomeUncertain },
        { "theOpenOrderOfThePlanBecomesTheFences", old,
            Json::array({ order("O-5", 2, 0, at(old, 2'000)), order("O-2", 1, 0, at(old, 2'000)) }), true, QStringLiteral("O-5"),
            Notice::existingOrder },
        { "itsOrderShowsAtOnce", kMinute, Json::array({ order("O-5", 2, 0, at(kMinute, 2'000)) }), true, QStringLiteral("O-5"),
            Notice::existingOrder },
        { "aProcessingOrderReadFromTexts", old,
            Json::array({ order("O-6", "2", "processing",
                QDateTime::fromMSecsSinceEpoch(kNow - old + 5'000, Qt::UTC).toString(Qt::ISODate).toStdString()) }),
            true, QStringLiteral("O-6"), Notice::existingOrder },
        { "aServiceClockMinutesBehind", old, Json::array({ order("O-7", 2, 0, at(old, -8 * kMinute)) }), true, QStringLiteral("O-7"),
            Notice::existingOrder },
        { "twoOpenOrders", old, Json::array({ order("O-5", 2, 0, at(old, 2'000)), order("O-6", 2, 1, at(old, 9'000)) }), true, QString(),
            Notice::outcomeUncertain },
        { "anOpenOrderWithoutAPlan", old, Json::array({ order("O-5", Json(), 0, at(old, 2'000)) }), true, QString(),
            Notice::outcomeUncertain },
        { "anOrderWhoseStatusCannotBeRead", old, Json::array({ order("O-5", 2, "on_hold", at(old, 2'000)) }), true, QString(),
            Notice::outcomeUncertain },
        { "anOrderWithoutAStatus", old, Json::array({ order("O-5", 2, Json(), at(old, 2'000)) }), true, QString(),
            Notice::outcomeUncertain },
        { "anOrderWithoutATime", old, Json::array({ order("O-5", 2, 0, Json()) }), true, QString(), Notice::outcomeUncertain },
        { "anOrderWithALocalTime", old, Json::array({ order("O-5", 2, 0, "2023-11-14 22:13:20") }), true, QString(),
            Notice::outcomeUncertain },
        { "theListFails", old, Json("fails"), true, QString(), Notice::outcomeUncertain },
    };
    for (const Case& c : cases) {
        CheckoutRig rig;
        rig.orderReply(Json { { "oid", "O-1" }, { "full_price", 30 } });
        rig.leaveFence(QString(), kNow - c.fenceAgeMs);
        if (c.items.is_string())
            rig.query.failures.insert(QStringLiteral("order.list"), serviceError(5000, "order list unavailable"));
        else
            rig.query.answers.insert(QStringLiteral("order.list"), Json { { "items", c.items } });
        rig.orderStatus(0);
        CheckoutSession& s = rig.open();
        EXPECT_EQ(rig.query.count("plan.order"), 0) << c.name << ": nothing is sent again";
        EXPECT_EQ(rig.storage.records().size(), c.fenceKept ? 1u : 0u) << c.name;
        EXPECT_EQ(s.status().notice, c.notice) << c.name;
        EXPECT_EQ(s.outcomeUncertain(), c.notice == Notice::outcomeUncertain) << c.name;
        if (c.fenceKept) {
            EXPECT_EQ(QString::fromStdString(rig.storage.records().begin()->at("order_id")), c.fenceOrder) << c.name;
            EXPECT_EQ(s.action(), CheckoutSession::Action::openOrders) << c.name;
            continue;
        }
        EXPECT_EQ(rig.storage.settled.size(), 1) << c.name << ": the cleared fence is settled";
        EXPECT_EQ(s.action(), CheckoutSession::Action::submit) << c.name;
        rig.submit();
        EXPECT_EQ(rig.query.count("plan.order"), 1) << c.name << ": the plan can be ordered again";
        EXPECT_EQ(rig.storage.records().size(), 1u) << c.name << ": under a fence of its own";
    }
    CheckoutRig failing;
    failing.leaveFence(QString(), kNow - old);
    failing.query.failures.insert(QStringLiteral("order.list"), serviceError(5000, "order list unavailable"));
    CheckoutSession& f = failing.open();
    EXPECT_EQ(f.status().argument, QStringLiteral("shown for plan-order-recovery")) << "the failure is shown with its trace";
    EXPECT_TRUE(std::any_of(failing.log.begin(), failing.log.end(),
        [](const QString& line) { return line.startsWith(QStringLiteral("[V2BoardOrderScreen] Unresolved order lookup failed: ")); }));
}

TEST(PlanOrderFenceOperationsTest, ScopeKeysAndTheirChecks)
{
    const PlanOrderFence::Scope scope { QStringLiteral(" AIRPORT_X "), QStringLiteral(" User@Example.TEST "), 5 };
    const QString key = PlanOrderFence::scopeKey(scope);
    EXPECT_EQ(key.size(), 64);
    // SHA-256 of the compact JSON ["AIRPORT_X","user@example.test",5].
    EXPECT_EQ(key,
        QStringLiteral("%1").arg(QString::fromLatin1(
            QCryptographicHash::hash(QByteArrayLiteral("[\"AIRPORT_X\",\"user@example.test\",5]"), QCryptographicHash::Sha256).toHex())));
    EXPECT_EQ(PlanOrderFence::scopeKey({ QStringLiteral("AIRPORT_X"), QStringLiteral("user@example.test"), 5 }), key);
    EXPECT_NE(PlanOrderFence::scopeKey({ QStringLiteral("AIRPORT_X"), QStringLiteral("user@example.test"), 6 }), key);
    EXPECT_THROW(PlanOrderFence::scopeKey({ QStringLiteral("AIRPORT_X"), QStringLiteral("  "), 5 }), ArgumentError);
    EXPECT_THROW(PlanOrderFence::scopeKey({ QStringLiteral("AIRPORT_X"), QStringLiteral("u"), 0 }), ArgumentError);
    EXPECT_THROW(PlanOrderFence::scopeKey({ QString(513, QLatin1Char('a')), QStringLiteral("u"), 1 }), ArgumentError);
}

TEST(PlanOrderFenceOperationsTest, RecordAndClearCheckTheAttempt)
{
    FenceMemoryStorage storage;
    PlanOrderFence fences(storage.bind());
    const PlanOrderFence::Scope scope { QStringLiteral("A"), QStringLiteral("u"), 3 };
    const Future<bool> none = toFuture(fences.clear(scope, QStringLiteral("x")));
    EXPECT_FALSE(none.result()) << "no fence: nothing removed";
    PlanOrderFenceRecord record { QStringLiteral("attempt-0000000000000001"), QStringLiteral("month_price"), 1'800'000'000'000, QString(),
        QString() };
    toFuture(fences.arm(PlanOrderFence::scopeKey(scope), record)).result();
    EXPECT_THROW(toFuture(fences.recordOrderId(scope, QStringLiteral("other"), QStringLiteral("O"))).result(), PlanOrderFenceMismatch);
    EXPECT_THROW(toFuture(fences.recordOrderId(scope, record.attemptId, QStringLiteral("  "))).result(), ArgumentError);
    EXPECT_EQ(toFuture(fences.recordOrderId(scope, record.attemptId, QStringLiteral(" O-1 "))).result().orderId, QStringLiteral("O-1"));
    EXPECT_THROW(toFuture(fences.clear(scope, QStringLiteral("other"))).result(), PlanOrderFenceMismatch);
    EXPECT_THROW(toFuture(fences.arm(PlanOrderFence::scopeKey(scope), record)).result(), PlanOrderFenceConflict);
    storage.failSettle = true;
    EXPECT_ANY_THROW(toFuture(fences.clear(scope, record.attemptId)).result());
    EXPECT_EQ(storage.records().size(), 1u) << "a clear that could not settle leaves the fence";
    storage.failSettle = false;
    EXPECT_TRUE(toFuture(fences.clear(scope, record.attemptId)).result());
    ASSERT_EQ(storage.settled.size(), 1);
    EXPECT_EQ(storage.settled.first().first, PlanOrderFence::scopeKey(scope));
    EXPECT_EQ(storage.settled.first().second, 1'800'000'000'000) << "the later of now and the creation time";
    EXPECT_EQ(storage.stored.status, SecureReadStatus::absent) << "no fence left: the value is deleted";
}

} // namespace
