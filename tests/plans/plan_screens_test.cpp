// The plan and order screens offscreen: the plan store's grid at its breakpoints, the
// subscription page's states and texts, the checkout's amounts, and screenshots of the
// subscription tab and the checkout in both themes, left to right and right to left. The
// reference images were checked by eye; a run with VELMORA_UPDATE_SCREENSHOTS=1 writes new ones.

#include "app/plans/plan_order_api.h"
#include "app/plans/screens/subscription_page.h"
#include "app/plans/screens/v2board_order_screen.h"
#include "app/plans/screens/v2board_plans_screen.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/navigator.h"
#include "app/shell/root/root_app.h"
#include "app/shell/theme/app_theme_controller.h"
#include "app/transport/encrypted_http_errors.h"

#include "tests/plans/fence_memory_storage.h"
#include "tests/shell/home/home_test_support.h"
#include "tests/support/fake_airport_service.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/screenshot_compare.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

Plan planNamed(qint64 id, const char* name, qint64 transfer, qint64 month, std::optional<QString> content = std::nullopt)
{
    Plan p;
    p.id = id;
    p.name = QString::fromUtf8(name);
    p.transfer_enable = transfer;
    p.month_price = month;
    p.content = std::move(content);
    return p;
}

QList<Plan> samplePlans()
{
    Plan demo = planNamed(1, "Demo", 100, 1500, QStringLiteral("Fast<br/>Stable;Unlimited devices"));
    demo.year_price = 15000;
    demo.device_limit = 3;
    Plan pro = planNamed(2, "Pro", 500, 3000, QStringLiteral("[{\"name\": \"Priority routes\"}]"));
    pro.quarter_price = 8500;
    pro.speed_limit_mbps = 1000;
    Plan once = planNamed(3, "Lifetime", 2048, 0);
    once.onetime_price = 99900;
    return { demo, pro, once };
}

QString labelText(const QWidget* root, const char* key)
{
    const auto* label = root->findChild<QLabel*>(QLatin1String(key));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(key));
}

class PlanScreensTest : public VirtualTimeTest {
protected:
    PlanScreensTest()
    {
        useEnglish();
        useLightTheme();
        navigator = new Navigator(&window);
    }
    template <typename W> W* show(W* page, int width, int height = 800)
    {
        window.resize(width, height);
        navigator->resize(window.size());
        navigator->push(page);
        window.show();
        page->resize(width, height);
        advance(10ms);
        QCoreApplication::processEvents();
        return page;
    }
    QWidget window;
    Navigator* navigator = nullptr;
};

TEST_F(PlanScreensTest, ThePlanStoreGridFollowsItsBreakpoints)
{
    V2BoardPlansScreen::Inputs in;
    in.embedded = true;
    in.selfLoad = false;
    in.plans = samplePlans();
    in.plansLoaded = true;
    auto* store = show(new V2BoardPlansScreen(in), 1000);
    PlanGrid* grid = store->grid();
    struct Case {
        int width;
        int columns;
        int spacing;
    };
    // The longest feature list (Demo: Fast, Stable, Unlimited devices, 3 devices) has 4 lines.
    for (const Case c : { Case { 619, 1, 16 }, Case { 620, 2, 16 }, Case { 899, 2, 16 }, Case { 900, 3, 16 }, Case { 599, 1, 12 } }) {
        store->resize(c.width, 1600);
        QCoreApplication::processEvents();
        ASSERT_EQ(grid->width(), c.width);
        EXPECT_EQ(grid->columns(), c.columns) << c.width;
        EXPECT_EQ(grid->cardHeight(), 206 + 4 * 34) << c.width;
        const QList<QWidget*> cards = grid->cards();
        ASSERT_EQ(cards.size(), 3);
        if (c.columns > 1)
            EXPECT_EQ(cards[1]->x() - cards[0]->x() - cards[0]->width(), c.spacing) << c.width;
        else
            EXPECT_EQ(cards[1]->y() - cards[0]->y() - cards[0]->height(), c.spacing) << c.width;
    }
    EXPECT_EQ(labelText(store, "plan_store_price_1"), QStringLiteral("¥15"));
    EXPECT_EQ(labelText(store, "plan_store_period_1"), QStringLiteral(" / Monthly"));
    EXPECT_EQ(labelText(store, "plan_store_price_3"), QStringLiteral("¥999"));
    EXPECT_EQ(labelText(store, "plan_store_period_3"), QStringLiteral(" / One-time"));
    EXPECT_EQ(labelText(store, "plan_store_transfer_3"), QStringLiteral("2 TB"));
    EXPECT_EQ(labelText(store, "plan_store_transfer_2"), QStringLiteral("500 GB"));
}

TEST_F(PlanScreensTest, CardHeightsWithoutFeaturesAndTheTapHandsThePlan)
{
    QList<Plan> bare { planNamed(1, "A", 0, 100), planNamed(2, "B", 0, 200) };
    std::optional<qint64> picked;
    V2BoardPlansScreen::Inputs in;
    in.embedded = true;
    in.selfLoad = false;
    in.plans = bare;
    in.plansLoaded = true;
    in.onSelectPlan = [&picked](const Plan& p) { picked = p.id; };
    auto* store = show(new V2BoardPlansScreen(in), 700);
    PlanGrid* grid = store->grid();
    store->resize(619, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(grid->cardHeight(), 228);
    store->resize(620, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(grid->cardHeight(), 240);
    EXPECT_EQ(store->findChild<QWidget*>(QStringLiteral("plan_store_buy_2")) != nullptr, true);
    QTest::mouseClick(store->findChild<QWidget*>(QStringLiteral("plan_store_card_2")), Qt::LeftButton);
    EXPECT_EQ(picked, 2);
}

TEST_F(PlanScreensTest, EmbeddedWithAFailedHostLoadShowsTheFailureAndRetriesThroughTheHost)
{
    int retries = 0;
    V2BoardPlansScreen::Inputs in;
    in.embedded = true;
    in.selfLoad = false;
    in.plansLoaded = true;
    in.plansFailed = true;
    in.onRetry = [&retries] { ++retries; };
    auto* store = show(new V2BoardPlansScreen(in), 800);
    auto* panel = store->findChild<QWidget*>(QStringLiteral("plan_store_error_state"));
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_NE(panel->findChild<QLabel*>(QStringLiteral("state_panel_title")), nullptr);
    EXPECT_EQ(
        panel->findChild<QLabel*>(QStringLiteral("state_panel_title"))->text(), QStringLiteral("The request timed out, please try again"));
    QTest::mouseClick(store->findChild<QWidget*>(QStringLiteral("plan_store_retry_button")), Qt::LeftButton);
    EXPECT_EQ(retries, 1);
}

SubscriptionPage::Inputs subscriptionInputs()
{
    SubscriptionPage::Inputs in;
    in.plans = samplePlans();
    in.plansLoaded = true;
    in.userLoaded = true;
    in.planName = QStringLiteral("Demo");
    in.planId = 1;
    in.planActive = true;
    in.expiryText = QStringLiteral("2027-01-16");
    in.totalGb = 100;
    in.usedGb = 90;
    in.onOpenOrders = [] {};
    return in;
}

TEST_F(PlanScreensTest, TheSubscriptionPageShowsItsStates)
{
    SubscriptionPage::Inputs loading = subscriptionInputs();
    loading.userLoaded = false;
    auto* waiting = show(new SubscriptionPage(loading), 1200);
    EXPECT_NE(waiting->findChild<QWidget*>(QStringLiteral("subscription_loading")), nullptr);
    EXPECT_EQ(waiting->findChild<QWidget*>(QStringLiteral("subscription_current_card")), nullptr);

    int refreshes = 0;
    SubscriptionPage::Inputs failed = subscriptionInputs();
    failed.planId.reset();
    failed.onRefresh = [&refreshes] { ++refreshes; };
    auto* error = show(new SubscriptionPage(failed), 1200);
    ASSERT_NE(error->findChild<QWidget*>(QStringLiteral("subscription_error_state")), nullptr);
    QTest::mouseClick(error->findChild<QWidget*>(QStringLiteral("subscription_retry_button")), Qt::LeftButton);
    EXPECT_EQ(refreshes, 1);

    SubscriptionPage::Inputs noPlan = subscriptionInputs();
    noPlan.planId = 0;
    noPlan.planName = QString();
    noPlan.totalGb = 0;
    noPlan.usedGb = 3;
    auto* none = show(new SubscriptionPage(noPlan), 1200);
    EXPECT_EQ(labelText(none, "subscription_plan_name"), QStringLiteral("No Subscription"));
    EXPECT_EQ(labelText(none, "subscription_status_text"), QStringLiteral("No Subscription"));
    EXPECT_EQ(labelText(none, "subscription_end_date"), QStringLiteral("Expire Date: No Subscription"));
    EXPECT_EQ(labelText(none, "subscription_remaining_value"), QStringLiteral("0 B"));
    EXPECT_EQ(none->usageFraction(), 0.0);

    SubscriptionPage::Inputs expired = subscriptionInputs();
    expired.planActive = false;
    expired.usedGb = 120;
    expired.totalGb = 2048.4;
    expired.expiryText = QString();
    auto* ended = show(new SubscriptionPage(expired), 1200);
    EXPECT_EQ(labelText(ended, "subscription_status_text"), QStringLiteral("Expired"));
    EXPECT_EQ(labelText(ended, "subscription_total_value"), QStringLiteral("2 TB"));
    EXPECT_EQ(labelText(ended, "subscription_end_date"), QStringLiteral("Expire Date: Permanent"));
    EXPECT_DOUBLE_EQ(ended->usageFraction(), 120 / 2048.4);

    SubscriptionPage::Inputs compact = subscriptionInputs();
    compact.onOpenOrders = nullptr;
    compact.usedGb = 0.5;
    auto* small = show(new SubscriptionPage(compact), 500);
    EXPECT_EQ(small->findChild<QWidget*>(QStringLiteral("subscription_view_orders")), nullptr);
    EXPECT_EQ(labelText(small, "subscription_used_value"), QStringLiteral("512 MB"));
}

class CheckoutScreenTest : public PlanScreensTest {
protected:
    CheckoutScreenTest()
        : fences(storage.bind())
        , api(PlanOrderApi::Dependencies { &query,
              [this](const QString& key) { return couponCheck && key == QLatin1String("coupon_check"); },
              [this] {
                  return Future<Json>::ready(Json { { "balance", balanceCents } });
              } })
    {
        query.answers.insert(QStringLiteral("pay.methods"), Json { { "items", Json::array() } });
    }
    V2BoardOrderScreen* open(Plan plan, int width = 1000)
    {
        V2BoardOrderScreen::Inputs in;
        in.checkout = CheckoutSession::Inputs { std::move(plan), 1, true, QStringLiteral("AIRPORT_TEST"), QStringLiteral("u") };
        in.api = &api;
        in.fences = &fences;
        in.openUrl = [this](const QUrl&) { return Future<bool>::ready(desktopTakes); };
        return show(new V2BoardOrderScreen(in), width);
    }
    void press(QWidget* screen, const char* key)
    {
        QWidget* target = screen->window()->findChild<QWidget*>(QLatin1String(key));
        ASSERT_NE(target, nullptr) << key;
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        advance(400ms);
        QCoreApplication::processEvents();
    }
    QString shownText(QWidget* screen, const char* key)
    {
        const auto* label = screen->window()->findChild<QLabel*>(QLatin1String(key));
        if (!label)
            return QStringLiteral("<missing %1>").arg(QLatin1String(key));
        return label->isVisibleTo(screen->window()) ? label->text() : QStringLiteral("<hidden %1>").arg(QLatin1String(key));
    }
    bool couponCheck = true;
    bool desktopTakes = true;
    FakeQueryClient query;
    FenceMemoryStorage storage;
    PlanOrderFence fences;
    qint64 balanceCents = 2000;
    PlanOrderApi api;
};

TEST_F(CheckoutScreenTest, TheBottomBarReadsTheAmountAgainstTheBalance)
{
    struct Case {
        qint64 price;
        qint64 balance;
        const char* label;
        const char* amount;
        const char* button;
    };
    for (const Case c : { Case { 1250, 2000, "Pay from balance", "¥12.50", "Pay with balance" },
             Case { 3000, 4000, "Pay from balance", "¥30", "Pay with balance" },
             Case { 3000, 1000, "Still need to pay", "¥20.00", "Buy Now" } }) {
        balanceCents = c.balance;
        auto* screen = open(planNamed(2, "Pro", 500, c.price));
        EXPECT_EQ(labelText(screen, "checkout_amount_label"), QString::fromUtf8(c.label));
        EXPECT_EQ(labelText(screen, "checkout_amount_value"), QString::fromUtf8(c.amount));
        EXPECT_EQ(
            screen->findChild<QWidget*>(QStringLiteral("checkout_submit"))->findChild<QLabel*>()->text(), QString::fromUtf8(c.button));
        EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("checkout_period_month_price")), nullptr);
        EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("checkout_coupon_field")), nullptr);
    }
    Plan fixed = planNamed(5, "Fixed", 50, 0);
    fixed.purchase_mode = QStringLiteral("fixed_shop");
    fixed.fixed_price = 990;
    fixed.duration_days = 30;
    auto* shop = open(fixed);
    auto* choice = shop->findChild<QWidget*>(QStringLiteral("checkout_period_fixed_shop"));
    ASSERT_NE(choice, nullptr);
    const QList<QLabel*> texts = choice->findChildren<QLabel*>();
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0]->text(), QStringLiteral("30 days"));
    EXPECT_EQ(texts[1]->text(), QStringLiteral("¥9.90"));
}

TEST_F(CheckoutScreenTest, OnceTheOrderIsMadeWithACouponThePageShowsItsDiscountedAmount)
{
    balanceCents = 2000;
    query.answers.insert(QStringLiteral("plan.order"),
        Json { { "oid", "O-1" }, { "full_price", 30 }, { "balance", 20 }, { "recharge_amount", 10 }, { "need_recharge", true } });
    query.answers.insert(
        QStringLiteral("order.detail"), Json { { "order", { { "trade_no", "O-1" }, { "status", 0 }, { "total_amount", 2700 } } } });
    auto* screen = open(planNamed(2, "Pro", 500, 3000));
    EXPECT_EQ(labelText(screen, "checkout_amount_value"), QStringLiteral("¥10.00")) << "the list price before the order";
    QTest::keyClicks(screen->findChild<QWidget*>(QStringLiteral("checkout_coupon_field")), QStringLiteral("DEMO10"));
    press(screen, "checkout_submit");
    ASSERT_EQ(query.count("coupon.check"), 1);
    EXPECT_EQ(shownText(screen, "checkout_payment_amount"), QStringLiteral("¥27.00"));
    EXPECT_EQ(shownText(screen, "checkout_payment_due"), QStringLiteral("¥7.00"));
    EXPECT_EQ(labelText(screen, "checkout_amount_value"), QStringLiteral("¥7.00"));
    EXPECT_EQ(labelText(screen, "checkout_balance_notice"), QStringLiteral("Not enough balance — pay another ¥7.00 to continue."));

    // A coupon the service refuses: no order, and the status line says why.
    query.failures.insert(
        QStringLiteral("coupon.check"), std::make_exception_ptr(EncryptedHttpException(QStringLiteral("coupon not valid"), 4003)));
    auto* refused = open(planNamed(3, "Max", 500, 3000));
    QTest::keyClicks(refused->findChild<QWidget*>(QStringLiteral("checkout_coupon_field")), QStringLiteral("NOPE"));
    const int orders = query.count("plan.order");
    press(refused, "checkout_submit");
    EXPECT_EQ(query.count("coupon.check"), 2);
    EXPECT_EQ(query.count("plan.order"), orders);
    EXPECT_EQ(shownText(refused, "checkout_status"), QStringLiteral("coupon not valid"));
}

TEST_F(CheckoutScreenTest, APaymentPageTheDesktopDidNotOpenIsOfferedAsALinkToCopy)
{
    couponCheck = false;
    desktopTakes = false;
    query.answers.insert(QStringLiteral("plan.order"), Json { { "oid", "O-1" }, { "full_price", 30 }, { "need_recharge", true } });
    query.answers.insert(QStringLiteral("pay.methods"), Json { { "items", Json::array({ Json { { "id", 1 }, { "name", "Card" } } }) } });
    query.answers.insert(QStringLiteral("plan.pay"), Json { { "url", "https://127.0.0.1:9443/pay/O-1?mid=1" } });
    auto* screen = open(planNamed(2, "Pro", 500, 3000));
    EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("checkout_coupon_field")), nullptr);
    press(screen, "checkout_submit");
    press(screen, "checkout_payment_method_1");
    EXPECT_EQ(screen->window()->findChild<QWidget*>(QStringLiteral("checkout_awaiting_dialog")), nullptr)
        << "no \"the payment page is open\" without a page";
    EXPECT_EQ(shownText(screen, "checkout_status"),
        QStringLiteral("Couldn't open the payment link. Copy this URL into your browser: https://127.0.0.1:9443/pay/O-1?mid=1"));
    auto* copy = screen->findChild<QWidget*>(QStringLiteral("checkout_copy_link"));
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(copy->isVisibleTo(screen));
    QGuiApplication::clipboard()->clear();
    press(screen, "checkout_copy_link");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://127.0.0.1:9443/pay/O-1?mid=1"));
}

struct Shot {
    const char* page;
    const char* mode;
    const char* language;
};

class PlanScreenshotTest : public VirtualTimeTest, public ::testing::WithParamInterface<Shot> { };

TEST_P(PlanScreenshotTest, MatchesItsReference)
{
    const Shot shot = GetParam();
    FakeSettingsService settings;
    FakeAirportService airport;
    AppThemeController controller;
    settings.setThemeMode(QLatin1String(shot.mode) == QLatin1String("light") ? AppThemeMode::light : AppThemeMode::dark);
    settings.setLanguage(QString::fromLatin1(shot.language));
    FakeQueryClient query;
    query.answers.insert(QStringLiteral("pay.methods"), Json { { "items", Json::array() } });
    FenceMemoryStorage storage;
    PlanOrderFence fences(storage.bind());
    PlanOrderApi api(PlanOrderApi::Dependencies { &query, [](const QString& key) { return key == QLatin1String("coupon_check"); },
        [] {
            return Future<Json>::ready(Json { { "balance", 2350 } });
        } });
    RootApp::Neighbours n;
    n.settings = &settings;
    n.branding = &airport;
    n.themeController = &controller;
    const bool checkout = std::string(shot.page) == "checkout";
    RootApp root(
        Future<void>::ready(),
        [&](Future<void>, QWidget* parent) -> QWidget* {
            if (checkout) {
                V2BoardOrderScreen::Inputs in;
                Plan pro = samplePlans()[1];
                in.checkout = CheckoutSession::Inputs { pro, 1, true, QStringLiteral("AIRPORT_TEST"), QStringLiteral("u") };
                in.api = &api;
                in.fences = &fences;
                return new V2BoardOrderScreen(in, parent);
            }
            return new SubscriptionPage(subscriptionInputs(), parent);
        },
        n);
    root.resize(1200, 800);
    root.show();
    advance(400ms);
    QCoreApplication::processEvents();
    advance(400ms);
    const QImage image = root.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString name
        = QStringLiteral("%1_%2_%3.png").arg(QLatin1String(shot.page), QLatin1String(shot.mode), QLatin1String(shot.language));
    expectMatchesReference(image, QStringLiteral(VELMORA_SCREENSHOT_DIR), name);
}

std::vector<Shot> allShots()
{
    std::vector<Shot> shots;
    for (const char* page : { "subscription", "checkout" })
        for (const char* mode : { "light", "dark" })
            for (const char* language : { "en", "ar" })
                shots.push_back({ page, mode, language });
    return shots;
}

INSTANTIATE_TEST_SUITE_P(PagesThemesLanguages, PlanScreenshotTest, ::testing::ValuesIn(allShots()),
    [](const auto& info) { return std::string(info.param.page) + "_" + info.param.mode + "_" + info.param.language; });

} // namespace
