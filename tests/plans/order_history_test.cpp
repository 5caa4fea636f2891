// The order history's payment of an order that awaits it, against a scripted query client:
// the balance offered once it covers the order, and what the confirmation is told of the
// payment page.

#include "app/plans/order_history.h"
#include "app/plans/plan_order_api.h"

#include "tests/support/fake_query_client.h"

#include <gtest/gtest.h>

namespace {

class HistoryRig {
public:
    HistoryRig()
        : api(PlanOrderApi::Dependencies { &query, [](const QString&) { return false; },
            [this] {
                if (balanceFails)
                    return Future<Json>::failed(std::make_exception_ptr(std::runtime_error("user.info unavailable")));
                return Future<Json>::ready(Json { { "balance", balanceCents } });
            } })
    {
        query.answers.insert(QStringLiteral("pay.methods"),
            Json { { "items",
                Json::array({ Json { { "id", 1 }, { "name", "Card" } }, Json { { "id", "wallet" }, { "name", "Wallet" } } }) } });
        OrderHistory::Hooks hooks;
        hooks.showMethodChooser = [this](QString orderId, QString amount, QList<PaymentMethod> methods, std::optional<double> balance,
                                      std::function<void(OrderHistory::ChosenMethod)> choose) {
            chooser = Chooser { orderId, amount, methods, balance };
            onChoice = std::move(choose);
        };
        hooks.confirmPayment = [this](QUrl url, QString, bool wasLaunched) {
            confirmed.append({ url.toString(), wasLaunched });
            return Future<bool>::ready(false);
        };
        hooks.toast = [this](OrderHistory::Toast, OrderHistory::Message message, QString) { toasts.append(message); };
        hooks.openUrl = [this](const QUrl&) { return Future<bool>::ready(desktopTakes); };
        hooks.onPaymentConfirmed = [this] { ++paymentsConfirmed; };
        history = std::make_unique<OrderHistory>(api, hooks);
    }

    static Json pendingOrder(qint64 totalCents)
    {
        return Json { { "trade_no", "D1" }, { "status", 0 }, { "total_amount", totalCents }, { "plan", { { "name", "Pro" } } } };
    }

    struct Chooser {
        QString orderId;
        QString amount;
        QList<PaymentMethod> methods;
        std::optional<double> balance;
    };
    FakeQueryClient query;
    qint64 balanceCents = 0;
    bool balanceFails = false;
    bool desktopTakes = true;
    PlanOrderApi api;
    std::unique_ptr<OrderHistory> history;
    std::optional<Chooser> chooser;
    std::function<void(OrderHistory::ChosenMethod)> onChoice;
    QList<std::pair<QString, bool>> confirmed;
    QList<OrderHistory::Message> toasts;
    int paymentsConfirmed = 0;
};

TEST(OrderHistoryTest, TheBalanceIsOfferedOnceItCoversTheOrder)
{
    struct Case {
        const char* name;
        qint64 balanceCents;
        bool balanceFails;
        std::optional<double> offered;
    };
    const Case cases[] = {
        { "toppedUp", 10000, false, 100.0 },
        { "exactly", 2700, false, 27.0 },
        { "short", 2699, false, std::nullopt },
        { "unreadable", 10000, true, std::nullopt },
    };
    for (const Case& c : cases) {
        HistoryRig rig;
        rig.balanceCents = c.balanceCents;
        rig.balanceFails = c.balanceFails;
        rig.history->payPendingOrder(HistoryRig::pendingOrder(2700));
        ASSERT_TRUE(rig.chooser) << c.name;
        EXPECT_EQ(rig.chooser->orderId, QStringLiteral("D1")) << c.name;
        EXPECT_EQ(rig.chooser->amount, QStringLiteral("27.00")) << c.name;
        EXPECT_EQ(rig.chooser->methods.size(), 2) << c.name << ": the service's methods stay on offer";
        EXPECT_EQ(rig.chooser->balance, c.offered) << c.name;
        EXPECT_FALSE(rig.history->isBusy(QStringLiteral("D1"))) << c.name;
    }
}

TEST(OrderHistoryTest, PayingFromTheBalanceSendsMethodMinusOneAndVerifies)
{
    HistoryRig rig;
    rig.balanceCents = 10000;
    rig.query.answers.insert(QStringLiteral("pay.methods"), Json { { "items", Json::array() } });
    rig.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", "" } });
    rig.query.answers.insert(QStringLiteral("order.detail"), Json { { "order", { { "trade_no", "D1" }, { "status", 3 } } } });
    rig.history->payPendingOrder(HistoryRig::pendingOrder(2700));
    ASSERT_TRUE(rig.chooser) << "the balance alone is a way to pay";
    EXPECT_TRUE(rig.chooser->methods.isEmpty());
    rig.onChoice(OrderHistory::ChosenMethod { Json(-1), QStringLiteral("Pay with balance") });
    ASSERT_EQ(rig.query.count("plan.pay"), 1);
    const auto pay
        = std::find_if(rig.query.calls.begin(), rig.query.calls.end(), [](const auto& c) { return c.op == QLatin1String("plan.pay"); });
    EXPECT_EQ(pay->params, (Json { { "oid", "D1" }, { "mid", -1 } }));
    EXPECT_EQ(rig.paymentsConfirmed, 1);
    EXPECT_TRUE(rig.toasts.contains(OrderHistory::Message::paymentSuccessful));
    EXPECT_TRUE(rig.confirmed.isEmpty()) << "no payment page";

    HistoryRig none;
    none.query.answers.insert(QStringLiteral("pay.methods"), Json { { "items", Json::array() } });
    none.history->payPendingOrder(HistoryRig::pendingOrder(2700));
    EXPECT_FALSE(none.chooser);
    EXPECT_EQ(none.toasts, QList<OrderHistory::Message> { OrderHistory::Message::noPaymentMethods });
}

TEST(OrderHistoryTest, TheConfirmationIsToldWhetherTheDesktopTookThePage)
{
    for (const bool takes : { true, false }) {
        HistoryRig rig;
        rig.desktopTakes = takes;
        rig.query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", "https://127.0.0.1:9443/pay/D1?mid=1" } });
        rig.history->payPendingOrder(HistoryRig::pendingOrder(2700));
        ASSERT_TRUE(rig.onChoice);
        rig.onChoice(OrderHistory::ChosenMethod { Json(1), QStringLiteral("Card") });
        ASSERT_EQ(rig.confirmed.size(), 1);
        EXPECT_EQ(rig.confirmed.first().first, QStringLiteral("https://127.0.0.1:9443/pay/D1?mid=1"));
        EXPECT_EQ(rig.confirmed.first().second, takes);
    }
}

} // namespace
