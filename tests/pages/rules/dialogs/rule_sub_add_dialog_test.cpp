// The add-subscription dialog over the real rule-set service with the service's operations in
// memory: when Preview may be pressed, what a preview shows, the default action it sends, the
// recovery from an expired preview, the fallback without previews, cancel and the close delay.

#include "app/pages/rules/dialogs/rule_sub_add_dialog.h"
#include "app/pages/rules/dialogs/rule_subscription_user_message_text.h"
#include "app/routing/rule_sets/rule_subscription_errors.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/pages/rules/dialogs/rule_dialogs_test_support.h"
#include "tests/routing/rule_subscriptions_fixture.h"

#include <QApplication>

using namespace std::chrono_literals;

namespace {

const char* const kUrl = "https://rules.example.org/lists/streaming.list";

class RuleSubAddDialogTest : public RuleSubscriptionsTest {
protected:
    RuleSubAddDialogTest()
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        RuleSubscriptions::setInstance(service.get());
    }
    ~RuleSubAddDialogTest() override { RuleSubscriptions::setInstance(nullptr); }

    RuleSubAddDialog* dialog() const { return ui.find<RuleSubAddDialog>("rule_sub_add_dialog"); }
    Future<std::optional<RuleSubscription>> openFilled(const QString& name = QStringLiteral("skyrunner China"))
    {
        ui.flushClosed();
        Future<std::optional<RuleSubscription>> result = showRuleSubAddDialog(ui.page);
        ui.find<AppTextField>("rule_subscription_url")->setText(QString::fromLatin1(kUrl));
        ui.find<AppTextField>("rule_subscription_name")->setText(name);
        return result;
    }
    void previewWith(Json reply)
    {
        api.subscriptionPreviewReply = [reply](const QString&) { return reply; };
        ui.tap("rule_subscription_preview_action");
        drain();
    }
    static Json mixedReply()
    {
        return Json { { "preview_id", "  pv-7  " }, { "source_format", "clash_provider" }, { "total_entries", 1234 },
            { "action_breakdown", { { "direct", 2 }, { "proxy", 0 }, { "block", 1 }, { "unspecified", 1231 } } }, { "size_bytes", 1536 } };
    }
    QString addParam(int call, const char* key) const
    {
        const QList<FakeRuleSetApi::Call> adds = api.callsOf(QStringLiteral("user.add_rule_subscription"));
        if (call >= adds.size() || !adds[call].params.contains(key))
            return QStringLiteral("<absent>");
        return toQString(adds[call].params[key].get<std::string>());
    }
    RuleActionSelector* selector() const
    {
        QWidget* box = ui.find("rule_subscription_default_action");
        return box && box->isVisibleTo(&ui.window) ? box->findChild<RuleActionSelector*>() : nullptr;
    }

    DialogHost ui;
};

TEST_F(RuleSubAddDialogTest, PreviewNeedsAnHttpsUrlAndANameOfOneTo64Characters)
{
    showRuleSubAddDialog(ui.page);
    struct Case {
        const char* url;
        QString name;
        bool enabled;
    } cases[] = {
        { "HTTPS://Rules.Example.org/a.list", QStringLiteral("n"), true },
        { "  https://rules.example.org/a.list  ", QStringLiteral("n"), true },
        { "http://rules.example.org/a.list", QStringLiteral("n"), false },
        { "ftp://rules.example.org/a.list", QStringLiteral("n"), false },
        { "", QStringLiteral("n"), false },
        { "https://rules.example.org/a.list", QStringLiteral("    "), false },
        { "https://rules.example.org/a.list", QString(64, QLatin1Char('x')), true },
    };
    for (const Case& c : cases) {
        ui.find<AppTextField>("rule_subscription_url")->setText(QString::fromLatin1(c.url));
        ui.find<AppTextField>("rule_subscription_name")->setText(c.name);
        EXPECT_EQ(ui.active("rule_subscription_preview_action"), c.enabled) << c.url << " / " << c.name.toStdString();
    }
    // The 65th character cannot be typed.
    ui.type("rule_subscription_name", QString(65, QLatin1Char('y')));
    EXPECT_EQ(ui.text("rule_subscription_name"), QString(64, QLatin1Char('y')));

    ui.find<AppTextField>("rule_subscription_url")->setText(QStringLiteral("http://rules.example.org/a.list"));
    ui.tap("rule_subscription_preview_action");
    drain();
    EXPECT_EQ(api.count(QStringLiteral("user.preview_rule_subscription")), 0);
    EXPECT_EQ(dialog()->step(), RuleSubAddDialog::Step::form);
}

TEST_F(RuleSubAddDialogTest, APreviewShowsTheFormatCountsAndSizeAndTheAddClosesAfterTheDelay)
{
    Future<std::optional<RuleSubscription>> result = openFilled();
    previewWith(mixedReply());
    ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::previewed);
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Parsed"));
    EXPECT_TRUE(ui.shown("rule_subscription_preview_result"));
    EXPECT_EQ(ui.label("rule_subscription_preview_summary"), QStringLiteral("Clash rule set · 1.2k entries"));
    EXPECT_EQ(ui.label("rule_subscription_preview_size"), QStringLiteral("1.5 KB"));
    EXPECT_EQ(ui.label("rule_subscription_breakdown_direct_count"), QStringLiteral("2"));
    EXPECT_EQ(ui.label("rule_subscription_breakdown_block_count"), QStringLiteral("1"));
    EXPECT_EQ(ui.label("rule_subscription_breakdown_unspecified_count"), QStringLiteral("1.2k"));
    EXPECT_FALSE(ui.find("rule_subscription_breakdown_proxy")) << "a zero count has no cell";
    EXPECT_EQ(ui.label("rule_subscription_default_action_title"), QStringLiteral("Default action for entries without one:"));
    EXPECT_EQ(ui.label("rule_subscription_default_action_explanation"),
        QStringLiteral("Detected 3 entries with an action and 1231 without one. This default only applies to entries without an action."));
    EXPECT_FALSE(ui.shown("rule_subscription_truncated"));
    EXPECT_TRUE(ui.shown("rule_subscription_back_action"));
    EXPECT_FALSE(ui.shown("rule_subscription_cancel_action"));

    ui.tap("rule_subscription_add_action");
    drain();
    ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::completed);
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Added"));
    EXPECT_EQ(ui.label("rule_subscription_completed_text"), QStringLiteral("Added 1 rules"));
    EXPECT_EQ(addParam(0, "preview_id"), QStringLiteral("pv-7"));
    EXPECT_EQ(addParam(0, "default_action"), QStringLiteral("PROXY"));
    EXPECT_EQ(addParam(0, "name"), QStringLiteral("skyrunner China"));
    EXPECT_EQ(addParam(0, "url"), QString::fromLatin1(kUrl));

    advance(1199ms);
    EXPECT_FALSE(result.isReady()) << "the dialog stays 1.2 s";
    advance(1ms);
    ASSERT_TRUE(result.isReady());
    ASSERT_TRUE(result.result());
    EXPECT_EQ(result.result()->name, QStringLiteral("skyrunner China"));
    EXPECT_EQ(result.result()->url, QString::fromLatin1(kUrl));
    drain();
    EXPECT_FALSE(ui.navigator->topModal());
}

TEST_F(RuleSubAddDialogTest, TheBreakdownDecidesBetweenTheNoteAndTheSelectorTitle)
{
    struct Case {
        int unspecified;
        int total;
        bool truncated;
        const char* title; // empty: the note, no selector
    } cases[] = {
        { 0, 10, false, "" },
        { 10, 10, true, "Choose an action for the whole subscription:" },
        { 4, 10, false, "Default action for entries without one:" },
        { 12, 10, false, "Default action for entries without one:" },
    };
    openFilled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unspecified);
        Json reply = { { "preview_id", "pv" }, { "format", "surge" }, { "total_entries", c.total }, { "truncated", c.truncated },
            { "action_breakdown", { { "direct", c.total - std::min(c.unspecified, c.total) }, { "unspecified", c.unspecified } } } };
        previewWith(reply);
        ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::previewed);
        const bool note = std::string(c.title).empty();
        EXPECT_EQ(ui.shown("rule_subscription_inline_actions_note"), note);
        EXPECT_EQ(selector() != nullptr, !note);
        if (note)
            EXPECT_EQ(ui.label("rule_subscription_inline_actions_note_text"),
                QStringLiteral("Every rule in this subscription already has an action; no default action is needed."));
        else
            EXPECT_EQ(ui.label("rule_subscription_default_action_title"), QString::fromLatin1(c.title));
        EXPECT_EQ(ui.shown("rule_subscription_truncated"), c.truncated);
        ui.tap("rule_subscription_back_action");
        drain();
    }
}

TEST_F(RuleSubAddDialogTest, TheRecommendedActionPreselectsTheChoiceAndTheChoiceIsSentByItsWireText)
{
    openFilled();
    auto reply = [](std::optional<const char*> recommended) {
        Json r = { { "preview_id", "pv" }, { "total_entries", 3 }, { "action_breakdown", { { "unspecified", 3 } } } };
        if (recommended)
            r["recommended_default_action"] = *recommended;
        return r;
    };
    previewWith(reply(std::nullopt));
    EXPECT_EQ(dialog()->defaultAction(), RuleSubscriptionAction::proxy) << "proxy at first";
    EXPECT_EQ(selector()->selected(), 1);

    struct Case {
        std::optional<const char*> recommended;
        RuleSubscriptionAction expected;
        int segment;
    } cases[] = {
        { "BLOCK", RuleSubscriptionAction::reject, 2 },
        { "direct", RuleSubscriptionAction::direct, 0 },
        { "PROXY", RuleSubscriptionAction::proxy, 1 },
        { "sideways", RuleSubscriptionAction::direct, 0 },
    };
    for (const Case& c : cases) {
        ui.tap("rule_subscription_back_action");
        previewWith(reply(c.recommended));
        EXPECT_EQ(dialog()->defaultAction(), c.expected) << *c.recommended;
        EXPECT_EQ(selector()->selected(), c.segment) << *c.recommended;
    }
    // Without a recommendation the user's last choice stays.
    ui.tap("rule_subscription_action_reject");
    ui.tap("rule_subscription_back_action");
    previewWith(reply(std::nullopt));
    EXPECT_EQ(dialog()->defaultAction(), RuleSubscriptionAction::reject);
    EXPECT_EQ(selector()->selected(), 2);

    ui.tap("rule_subscription_action_direct");
    ui.tap("rule_subscription_add_action");
    drain();
    EXPECT_EQ(addParam(0, "default_action"), QStringLiteral("DIRECT"));
}

TEST_F(RuleSubAddDialogTest, EachChoiceIsSentAsDirectProxyOrReject)
{
    const std::pair<const char*, const char*> cases[] = {
        { "rule_subscription_action_direct", "DIRECT" },
        { "rule_subscription_action_proxy", "PROXY" },
        { "rule_subscription_action_reject", "REJECT" },
    };
    int call = 0;
    for (const auto& [segment, wire] : cases) {
        Future<std::optional<RuleSubscription>> result = openFilled();
        previewWith(Json { { "preview_id", "pv" }, { "total_entries", 1 }, { "action_breakdown", { { "unspecified", 1 } } } });
        ui.tap(segment);
        ui.tap("rule_subscription_add_action");
        drain();
        EXPECT_EQ(addParam(call++, "default_action"), QLatin1String(wire));
        advance(1200ms);
        ASSERT_TRUE(result.isReady());
        drain();
    }
}

TEST_F(RuleSubAddDialogTest, AnExpiredPreviewIsParsedAgainOnceThenTheAddFails)
{
    for (int expiries : { 1, 2 }) {
        SCOPED_TRACE(expiries);
        api.calls.clear();
        int n = 0;
        Future<std::optional<RuleSubscription>> result = openFilled();
        api.subscriptionPreviewReply = [&n](const QString&) {
            return Json { { "preview_id", "pv-" + std::to_string(++n) }, { "total_entries", 1 },
                { "action_breakdown", { { "unspecified", 1 } } } };
        };
        ui.tap("rule_subscription_preview_action");
        drain();
        for (int i = 0; i < expiries; ++i)
            api.failNext(QStringLiteral("user.add_rule_subscription"), RuleSubscriptionException(4210, QStringLiteral("preview gone")));
        ui.tap("rule_subscription_add_action");
        drain();
        EXPECT_EQ(api.count(QStringLiteral("user.preview_rule_subscription")), 2);
        ASSERT_EQ(api.count(QStringLiteral("user.add_rule_subscription")), 2) << "one retry, no more";
        EXPECT_EQ(addParam(0, "preview_id"), QStringLiteral("pv-1"));
        EXPECT_EQ(addParam(1, "preview_id"), QStringLiteral("pv-2"));
        if (expiries == 1) {
            EXPECT_EQ(dialog()->step(), RuleSubAddDialog::Step::completed);
            advance(1200ms);
            ASSERT_TRUE(result.isReady());
            drain();
        } else {
            EXPECT_EQ(dialog()->step(), RuleSubAddDialog::Step::failed);
            EXPECT_EQ(ui.label("rule_subscription_error_text"), QStringLiteral("The preview has expired; parse it again"));
            ui.tap("rule_subscription_back_action");
            ui.tap("rule_subscription_cancel_action");
            drain();
            EXPECT_EQ(result.result(), std::nullopt);
        }
    }
}

TEST_F(RuleSubAddDialogTest, PreviewFailuresEndInTheFailedStepOrTheFallback)
{
    using Queue = std::function<void(FakeRuleSetApi&)>;
    const QString op = QStringLiteral("user.preview_rule_subscription");
    struct Case {
        const char* what;
        Queue fail;
        bool legacy;
        const char* text;
    } cases[] = {
        { "refusal", [op](FakeRuleSetApi& a) { a.failNext(op, RuleSubscriptionException(4205, QStringLiteral("bad"))); }, false,
            "Could not parse it; make sure it is a rule set" },
        { "unknown code, no message", [op](FakeRuleSetApi& a) { a.failNext(op, RuleSubscriptionException(4299, QString())); }, false,
            "Unknown error (4299)" },
        { "unknown code", [op](FakeRuleSetApi& a) { a.failNext(op, RuleSubscriptionException(4250, QStringLiteral("限流中"))); }, false,
            "限流中" },
        { "other error", [op](FakeRuleSetApi& a) { a.failNext(op, std::runtime_error("socket closed")); }, false,
            "Preview failed. Please retry." },
        { "1004", [op](FakeRuleSetApi& a) { a.failNext(op, EncryptedHttpException(QStringLiteral("no"), 1004)); }, true, "" },
        { "other code", [op](FakeRuleSetApi& a) { a.failNext(op, EncryptedHttpException(QStringLiteral("busy"), 1003)); }, false,
            "Preview failed. Please retry." },
        { "unknown action text", [op](FakeRuleSetApi& a) { a.failNext(op, std::runtime_error("未知的 Action: user.preview")); }, true, "" },
        { "code in text", [op](FakeRuleSetApi& a) { a.failNext(op, std::runtime_error("Query failed (1004)")); }, true, "" },
    };
    openFilled();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.fail(api);
        ui.tap("rule_subscription_preview_action");
        drain();
        if (c.legacy) {
            EXPECT_EQ(dialog()->step(), RuleSubAddDialog::Step::legacyFallback);
            EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Compatibility Import"));
        } else {
            EXPECT_EQ(dialog()->step(), RuleSubAddDialog::Step::failed);
            EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Operation Failed"));
            EXPECT_EQ(ui.label("rule_subscription_error_text"), QString::fromUtf8(c.text));
        }
        ui.tap("rule_subscription_back_action");
        ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::form);
        EXPECT_EQ(ui.text("rule_subscription_url"), QString::fromLatin1(kUrl)) << "Back keeps the texts";
    }
}

TEST_F(RuleSubAddDialogTest, TheFallbackImportSendsNoPreviewIdAndRetryAfterAFailedAddPreviewsAgain)
{
    Future<std::optional<RuleSubscription>> result = openFilled();
    api.failNext(QStringLiteral("user.preview_rule_subscription"), EncryptedHttpException(QStringLiteral("unknown"), 1004));
    ui.tap("rule_subscription_preview_action");
    drain();
    ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::legacyFallback);
    EXPECT_EQ(ui.label("rule_subscription_default_action_title"), QStringLiteral("Default action:"));
    ui.tap("rule_subscription_action_reject");
    api.failNext(QStringLiteral("user.add_rule_subscription"), std::runtime_error("connection reset"));
    ui.tap("rule_subscription_legacy_add_action");
    drain();
    ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::failed);
    EXPECT_EQ(ui.label("rule_subscription_error_text"), QStringLiteral("Add failed. Please retry."));
    EXPECT_EQ(addParam(0, "preview_id"), QStringLiteral("<absent>"));
    EXPECT_EQ(addParam(0, "default_action"), QStringLiteral("REJECT"));

    // Retry runs the preview, not the add.
    ui.tap("rule_subscription_retry_action");
    drain();
    EXPECT_EQ(dialog()->step(), RuleSubAddDialog::Step::previewed);
    EXPECT_EQ(api.count(QStringLiteral("user.preview_rule_subscription")), 2);
    EXPECT_EQ(api.count(QStringLiteral("user.add_rule_subscription")), 1);
}

TEST_F(RuleSubAddDialogTest, CancelClosesAtOnceWithNothingAndAnAddInFlightIsStillStored)
{
    Future<std::optional<RuleSubscription>> closedInForm = openFilled();
    ui.tap("rule_subscription_cancel_action");
    drain();
    ASSERT_TRUE(closedInForm.isReady());
    EXPECT_EQ(closedInForm.result(), std::nullopt);

    // Cancel while previewing: the late reply changes nothing.
    Future<std::optional<RuleSubscription>> whilePreviewing = openFilled();
    api.holdNext(QStringLiteral("user.preview_rule_subscription"));
    ui.tap("rule_subscription_preview_action");
    drain();
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Parsing..."));
    ui.tap("rule_subscription_cancel_action");
    ASSERT_TRUE(whilePreviewing.isReady());
    EXPECT_EQ(whilePreviewing.result(), std::nullopt);
    api.release(QStringLiteral("user.preview_rule_subscription"));
    drain();

    Future<std::optional<RuleSubscription>> whileSaving = openFilled(QStringLiteral("Late"));
    ui.tap("rule_subscription_preview_action");
    drain();
    api.holdNext(QStringLiteral("user.add_rule_subscription"));
    ui.tap("rule_subscription_add_action");
    drain();
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Saving..."));
    ui.tap("rule_subscription_cancel_action");
    ASSERT_TRUE(whileSaving.isReady());
    EXPECT_EQ(whileSaving.result(), std::nullopt);
    api.release(QStringLiteral("user.add_rule_subscription"));
    drain();
    advance(2s);
    const RuleSubscriptionList list = service->subscriptionsFor(service->currentScope());
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const RuleSubscription& s) { return s.name == QStringLiteral("Late"); }))
        << "the service keeps an add it completed";
}

TEST_F(RuleSubAddDialogTest, AChineseLocaleShowsTheChineseTexts)
{
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    openFilled();
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("添加规则订阅"));
    EXPECT_EQ(ui.find("rule_subscription_preview_action")->accessibleName(), QStringLiteral("预览"));
    EXPECT_EQ(ui.label("rule_subscription_url_label"), QStringLiteral("URL (必须 https://)"));
    api.failNext(QStringLiteral("user.preview_rule_subscription"), std::runtime_error("socket closed"));
    ui.tap("rule_subscription_preview_action");
    drain();
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("操作失败"));
    EXPECT_EQ(ui.label("rule_subscription_error_text"), QStringLiteral("解析失败，请稍后重试"));
    ui.tap("rule_subscription_retry_action");
    drain();
    EXPECT_EQ(ui.label("rule_subscription_preview_summary"), QStringLiteral("纯域名列表 · 2 条"));
    EXPECT_EQ(ui.label("rule_subscription_default_action_title"), QStringLiteral("请为整份订阅选择动作:"));
    LocaleController::instance().setLocale(QLocale(QLocale::English));
}

TEST(RuleSubscriptionUserMessageTest, EachRefusalCodeHasItsTextInTheUsersLanguage)
{
    LocaleController::instance().setLocale(QLocale(QLocale::Chinese, QLocale::China));
    const std::pair<int, const char*> cases[] = {
        { 4201, "URL 格式错误,请检查" },
        { 4202, "URL 指向不允许的地址" },
        { 4203, "无法连接到规则源,稍后再试" },
        { 4204, "规则源返回错误" },
        { 4205, "无法解析,请确认是规则集格式" },
        { 4206, "规则集太大(限 10 MB)" },
        { 4207, "规则太多,已截断到 200,000 条" },
        { 4208, "已达上限,请先停用或删除再添加" },
        { 4209, "此 URL 不允许添加" },
        { 4210, "预览已过期,请重新解析" },
        { 4211, "此默认规则组不存在" },
        { 4212, "包含当前客户端不支持的规则类型，未导入以避免改变分流语义" },
        { 4213, "操作过于频繁，请稍后重试" },
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(ruleSubscriptionUserMessage(RuleSubscriptionException(code, QStringLiteral("service words"))), QString::fromUtf8(text))
            << code;
    EXPECT_EQ(ruleSubscriptionUserMessage(RuleSubscriptionException(4250, QStringLiteral("自定义"))), QStringLiteral("自定义"));
    EXPECT_EQ(ruleSubscriptionUserMessage(RuleSubscriptionException(4250, QStringLiteral("  "))), QStringLiteral("未知错误(4250)"));

    LocaleController::instance().setLocale(QLocale(QLocale::English));
    EXPECT_EQ(
        ruleSubscriptionUserMessage(RuleSubscriptionException(4206, QString())), QStringLiteral("The rule set is too large (limit 10 MB)"));
    EXPECT_EQ(ruleSubscriptionUserMessage(RuleSubscriptionException(4250, QString())), QStringLiteral("Unknown error (4250)"));
}

} // namespace

namespace {

// A tap outside leaves the dialog open; Escape closes it with nothing, in the form and on the
// "Operation Failed" step alike, and Enter presses the step's primary action.
TEST_F(RuleSubAddDialogTest, EscapeClosesTheDialogInEveryStepAndEnterPressesItsPrimaryAction)
{
    Future<std::optional<RuleSubscription>> inForm = openFilled();
    QTest::keyClick(ui.find<AppTextField>("rule_subscription_name"), Qt::Key_Escape);
    drain();
    ASSERT_TRUE(inForm.isReady());
    EXPECT_EQ(inForm.result(), std::nullopt);

    Future<std::optional<RuleSubscription>> failed = openFilled();
    api.failNext(QStringLiteral("user.preview_rule_subscription"), RuleSubscriptionException(4205, QStringLiteral("bad")));
    QTest::keyClick(ui.find<AppTextField>("rule_subscription_name"), Qt::Key_Return);
    drain();
    ASSERT_EQ(api.count(QStringLiteral("user.preview_rule_subscription")), 1) << "Enter pressed Preview";
    ASSERT_EQ(dialog()->step(), RuleSubAddDialog::Step::failed);
    EXPECT_EQ(ui.label("rule_subscription_add_title"), QStringLiteral("Operation Failed"));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog(), Qt::Key_Escape);
    drain();
    ASSERT_TRUE(failed.isReady());
    EXPECT_EQ(failed.result(), std::nullopt);
}

} // namespace
