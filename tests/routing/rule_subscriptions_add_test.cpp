// Subscriptions added by URL in the service: the preview passes the URL through and changes
// nothing; the add caches the new group after the others, recomputes the quota use, saves
// the list and logs it; an add that outlives its account changes nothing.

#include "rule_subscriptions_fixture.h"

namespace {

class AddByUrl : public RuleSubscriptionsTest {
protected:
    void SetUp() override
    {
        api.addSubscription(QStringLiteral("a"), { entry("x.example") });
        ASSERT_TRUE(waitUntilReady(service->refresh()));
        drain();
    }
    QStringList ids()
    {
        QStringList out;
        for (const RuleSubscription& s : service->subscriptionsFor(service->currentScope()))
            out.append(s.id);
        return out;
    }
};

TEST_F(AddByUrl, APreviewSendsTheUrlAndLeavesTheListAlone)
{
    api.subscriptionPreviewReply = [](const QString&) {
        return Json { { "preview_id", "pv-1" }, { "format", "surge" }, { "total_entries", 4 } };
    };
    const RuleSubscriptionPreview preview = await(service->preview(QStringLiteral("https://rules.example.org/a.list")));
    EXPECT_EQ(preview.previewId, QStringLiteral("pv-1"));
    EXPECT_EQ(preview.format, RuleSubscriptionFormat::surge);
    const QList<FakeRuleSetApi::Call> sent = api.callsOf(QStringLiteral("user.preview_rule_subscription"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(
        compactJsonText(sent[0].params), QStringLiteral(R"({"url":"https://rules.example.org/a.list","accept_twrb_versions":[1,2]})"));
    EXPECT_EQ(ids(), QStringList { QStringLiteral("a") });
}

TEST_F(AddByUrl, TheNewGroupIsCachedCountedSavedAndLogged)
{
    AppLogCapture log;
    int changes = 0;
    QObject::connect(service.get(), &RuleSubscriptions::changed, service.get(), [&] { ++changes; });
    const int before = service->usageFor(account.airportId)->enabledSubscriptions;

    const RuleSubscription added = await(service->add(
        RuleSubscriptionAction::reject, QStringLiteral("Ads"), QStringLiteral("pv-9"), QStringLiteral("https://r.example/ads.list")));
    EXPECT_EQ(added.id, QStringLiteral("sub-added-1"));
    EXPECT_EQ(ids(), (QStringList { QStringLiteral("a"), QStringLiteral("sub-added-1") }));
    EXPECT_GE(changes, 1);
    EXPECT_EQ(service->usageFor(account.airportId)->enabledSubscriptions, before + 1);
    const std::optional<QString> saved = stored(key(QStringLiteral("rule_sub_metadata_v1__")));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->contains(QStringLiteral("\"sub-added-1\""))) << saved->toStdString();

    const QList<FakeRuleSetApi::Call> sent = api.callsOf(QStringLiteral("user.add_rule_subscription"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(compactJsonText(sent[0].params),
        QStringLiteral(
            R"({"url":"https://r.example/ads.list","default_action":"REJECT","name":"Ads","accept_twrb_versions":[1,2],"preview_id":"pv-9"})"));
    const QString line = QStringLiteral("[RuleSubscriptions] added sub-added-1 (Ads) for airport=") + account.airportId
        + QStringLiteral(" entries=1 sha256=") + added.sha256.left(16) + QStringLiteral("…");
    EXPECT_TRUE(log.messages().contains(line)) << log.dump().toStdString();

    // Without a preview id the parameter is left out; an empty id counts as none.
    await(service->add(RuleSubscriptionAction::direct, QStringLiteral("B"), QString(), QStringLiteral("https://r.example/b.list")));
    await(service->add(RuleSubscriptionAction::proxy, QStringLiteral("C"), std::nullopt, QStringLiteral("https://r.example/c.list")));
    const QList<FakeRuleSetApi::Call> later = api.callsOf(QStringLiteral("user.add_rule_subscription"));
    ASSERT_EQ(later.size(), 3);
    EXPECT_FALSE(later[1].params.contains("preview_id"));
    EXPECT_FALSE(later[2].params.contains("preview_id"));
    EXPECT_EQ(later[2].params["default_action"], "PROXY");
}

TEST_F(AddByUrl, AnAddThatOutlivesItsAccountChangesNothing)
{
    api.holdNext(QStringLiteral("user.add_rule_subscription"));
    const Future<RuleSubscription> pending
        = service->add(RuleSubscriptionAction::proxy, QStringLiteral("Late"), std::nullopt, QStringLiteral("https://r.example/l.list"));
    drain();
    account.switchSession(QStringLiteral("user-2"));
    api.release(QStringLiteral("user.add_rule_subscription"));
    drain();
    EXPECT_EQ(failureOf<RuleSubscriptionScopeChanged>(pending), RuleSubscriptionScopeChanged().message());
    EXPECT_FALSE(stored(key(QStringLiteral("rule_sub_metadata_v1__"))).value_or(QString()).contains(QStringLiteral("Late")));
}

TEST_F(AddByUrl, WithoutAnAirportTheAddIsRefused)
{
    account.airportId.clear();
    const Future<RuleSubscription> refused
        = service->add(RuleSubscriptionAction::proxy, QStringLiteral("X"), std::nullopt, QStringLiteral("https://r.example/x.list"));
    EXPECT_EQ(failureOf<RuleStateError>(refused), QStringLiteral("No airport context — cannot add subscription"));
    EXPECT_EQ(api.count(QStringLiteral("user.add_rule_subscription")), 0);
}

} // namespace
