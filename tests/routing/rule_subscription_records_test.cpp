#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_subscription.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

RuleSubscription read(const char* text)
{
    return RuleSubscription::fromJson(Json::parse(text));
}

TEST(RuleSubscriptionRecord, EnumerationsReadLeniently)
{
    EXPECT_EQ(read(R"({"default_action":"block"})").defaultAction, RuleSubscriptionAction::reject);
    EXPECT_EQ(read(R"({"default_action":" Reject "})").defaultAction, RuleSubscriptionAction::reject);
    EXPECT_EQ(read(R"({"default_action":"proxy"})").defaultAction, RuleSubscriptionAction::proxy);
    EXPECT_EQ(read(R"({"default_action":"bogus"})").defaultAction, RuleSubscriptionAction::direct);
    EXPECT_EQ(read(R"({})").defaultAction, RuleSubscriptionAction::direct);
    EXPECT_EQ(compactJsonText(read(R"({"default_action":"block"})").toJson()["default_action"]), QStringLiteral("\"REJECT\""));

    EXPECT_EQ(read(R"({"source":""})").source, RuleSubscriptionSource::upstream);
    EXPECT_EQ(read(R"({"source":"default"})").source, RuleSubscriptionSource::airportDefault);
    EXPECT_EQ(read(R"({"source":"Default-Group"})").source, RuleSubscriptionSource::airportDefault);
    EXPECT_EQ(read(R"({"source":"user-managed"})").source, RuleSubscriptionSource::userManaged);
    EXPECT_EQ(read(R"({"source":"elsewhere"})").source, RuleSubscriptionSource::unknown);

    EXPECT_EQ(read(R"({"source_format":"surge"})").format, RuleSubscriptionFormat::surge);
    EXPECT_EQ(read(R"({"format":"CLASH_FULL "})").format, RuleSubscriptionFormat::clashFull);
    EXPECT_EQ(read(R"({"format":"x","source_format":"surge"})").format, RuleSubscriptionFormat::unknown);
}

TEST(RuleSubscriptionRecord, FlexibleFlagsAndErrorTexts)
{
    EXPECT_EQ(read(R"({"editable":" TRUE "})").editable, true);
    EXPECT_EQ(read(R"({"can_edit":false})").editable, false);
    EXPECT_EQ(read(R"({"editable":1})").editable, std::nullopt);
    EXPECT_EQ(read(R"({"editable":1,"can_edit":"false"})").editable, false);
    EXPECT_EQ(read(R"({"quotaExempt":true})").quotaExempt, true);
    EXPECT_EQ(read(R"({"last_error":{"code":4203}})").lastError, QStringLiteral("error 4203"));
    EXPECT_EQ(read(R"({"last_error":{"message":" broke ","code":1}})").lastError, QStringLiteral("broke"));
    EXPECT_EQ(read(R"({"last_error":"   "})").lastError, std::nullopt);
    EXPECT_EQ(read(R"({"group_id":" g1 "})").defaultGroupId, QStringLiteral("g1"));
    EXPECT_EQ(read(R"({"category":" Proxy "})").category, QStringLiteral("proxy"));
    EXPECT_EQ(read(R"({"forked_from_sha":" ABC "})").forkedFromSha, QStringLiteral("abc"));
    EXPECT_EQ(read(R"({"entry_count":12.9})").entryCount, 12);
}

TEST(RuleSubscriptionRecord, WrongTypesMakeTheRecordUnreadable)
{
    for (const char* bad : { R"({"id":5})", R"({"enabled":"yes"})", R"({"entry_count":"5"})", R"({"truncated":1})",
             R"({"action_breakdown":[1]})", R"({"action_breakdown":{"direct":"1"}})", R"({"forked_from_sha":7})", R"({"source":true})" })
        EXPECT_THROW(read(bad), RuleFormatError) << bad;
}

TEST(RuleSubscriptionRecord, WritesInOrderAndDropsTheInMemoryFields)
{
    RuleSubscription s = read(R"({"id":" s1 ","url":"https://r/x","name":"N","sha256":"ABC","truncated":false,"priority":3,
        "action_breakdown":{"direct":2},"default_group_id":"g","copyable":true})");
    s.localStatus = RuleLocalStatus::contentFailed;
    s.localEntryCount = 9;
    const Json written = s.toJson();
    EXPECT_EQ(compactJsonText(written),
        QStringLiteral(
            R"({"id":"s1","url":"https://r/x","name":"N","default_action":"DIRECT","enabled":true,"entry_count":0,)"
            R"("undeliverable_entries":0,"size_bytes":0,"sha256":"abc","twrb_url":"","updated_at":0,"priority":3,"format":"unknown",)"
            R"("action_breakdown":{"direct":2,"proxy":0,"block":0,"unspecified":0},"source":"upstream","default_group_id":"g",)"
            R"("copyable":true})"));
    RuleSubscription back = RuleSubscription::fromJson(written);
    EXPECT_FALSE(back.localStatus);
    EXPECT_FALSE(back.localEntryCount);
    s.localStatus.reset();
    s.localEntryCount.reset();
    EXPECT_EQ(back, s);
}

TEST(RuleSubscriptionRecord, MergeKeepsCachedContentWhenTheReplyCarriesNone)
{
    RuleSubscription cached
        = read(R"({"id":"s1","name":"Old","sha256":"aa","entry_count":10,"size_bytes":100,"updated_at":50,"format":"surge"})");
    cached.localStatus = RuleLocalStatus::keptLastGood;
    cached.localEntryCount = 4;
    const RuleSubscription reply = read(R"({"id":"","name":"New","enabled":false,"priority":7})");
    const RuleSubscription merged = mergeReply(cached, reply, MergeOverrides {}, RuleSubscriptionSource::userManaged, QStringLiteral("fb"));
    EXPECT_EQ(merged.id, QStringLiteral("fb"));
    EXPECT_EQ(merged.name, QStringLiteral("New"));
    EXPECT_EQ(merged.entryCount, 10);
    EXPECT_EQ(merged.sizeBytes, 100);
    EXPECT_EQ(merged.sha256, QStringLiteral("aa"));
    EXPECT_EQ(merged.updatedAt, 50);
    EXPECT_EQ(merged.format, RuleSubscriptionFormat::surge);
    EXPECT_EQ(merged.localStatus, RuleLocalStatus::keptLastGood);
    EXPECT_EQ(merged.localEntryCount, 4);
    EXPECT_FALSE(merged.enabled);
    EXPECT_EQ(merged.priority, 7);
    EXPECT_EQ(merged.source, RuleSubscriptionSource::userManaged);

    const RuleSubscription newContent = read(R"({"id":"s1","sha256":"bb","entry_count":3})");
    const RuleSubscription m2
        = mergeReply(cached, newContent, MergeOverrides { RuleSubscriptionAction::reject, true, 1 }, RuleSubscriptionSource::upstream);
    EXPECT_EQ(m2.entryCount, 3);
    EXPECT_EQ(m2.sizeBytes, 0);
    EXPECT_FALSE(m2.localStatus);
    EXPECT_EQ(m2.defaultAction, RuleSubscriptionAction::reject);
    EXPECT_TRUE(m2.enabled);
    EXPECT_EQ(m2.priority, 1);
    EXPECT_EQ(m2.name, QStringLiteral("Old"));
}

TEST(RuleSubscriptionRecord, UpsertKeepsWhatTheCallerAsksFor)
{
    const RuleSubscriptionList list { read(
        R"({"id":"s1","default_action":"PROXY","enabled":false,"priority":4,"source":"user_managed"})") };
    const RuleSubscription reply
        = read(R"({"id":"s1","default_action":"DIRECT","enabled":true,"priority":9,"source":"upstream","name":"R"})");
    const RuleSubscription kept
        = upsertSubscriptionReply(list, QStringLiteral("s1"), reply, std::nullopt, std::nullopt, UpsertKeep { true, true, true, true });
    EXPECT_EQ(kept.defaultAction, RuleSubscriptionAction::proxy);
    EXPECT_FALSE(kept.enabled);
    EXPECT_EQ(kept.priority, 4);
    EXPECT_EQ(kept.source, RuleSubscriptionSource::userManaged);
    EXPECT_EQ(kept.name, QStringLiteral("R"));
    const RuleSubscription fresh = upsertSubscriptionReply(
        list, QStringLiteral("s2"), read(R"({"name":"X"})"), false, RuleSubscriptionSource::userManaged, UpsertKeep {});
    EXPECT_EQ(fresh.id, QStringLiteral("s2"));
    EXPECT_FALSE(fresh.enabled);
    EXPECT_EQ(fresh.source, RuleSubscriptionSource::userManaged);
    EXPECT_EQ(findSubscription(list, QStringLiteral("s2")), nullptr);
}

TEST(RuleSubscriptionListReply, QuotaDefaultsAndComputedEnabledFigures)
{
    const RuleSubscriptionListReply r = RuleSubscriptionListReply::fromJson(Json::parse(R"({"subscriptions":[
        {"id":"a","enabled":true,"entry_count":10},{"id":"b","enabled":false,"entry_count":20},{"id":"c","entry_count":30}],
        "total_entry_count":60})"));
    const RuleSubscriptionUsage u = r.usage();
    EXPECT_EQ(u.quotaEntryCount, 500000);
    EXPECT_EQ(u.quotaSubscriptions, 5);
    EXPECT_EQ(u.enabledSubscriptions, 2);
    EXPECT_EQ(u.enabledEntryCount, 40);
    EXPECT_EQ(u.totalEntryCount, 60);
    EXPECT_THROW(RuleSubscriptionListReply::fromJson(Json::parse(R"({"quota_subscriptions":"5"})")), RuleFormatError);
    EXPECT_THROW(RuleSubscriptionListReply::fromJson(Json::parse(R"({"subscriptions":[{"id":1}]})")), RuleFormatError);
    const RuleSubscriptionListReply given
        = RuleSubscriptionListReply::fromJson(Json::parse(R"({"enabled_subscriptions":9,"enabled_entry_count":1})"));
    EXPECT_EQ(given.usage().enabledSubscriptions, 9);
    EXPECT_EQ(given.usage().enabledEntryCount, 1);
}

TEST(RuleSubscriptionListReply, CompactDefaultGroupBecomesAnOrdinaryRecord)
{
    const RuleSubscription g
        = defaultGroupFromJson(Json::parse(R"({"group_id":"airport_block","name":"Ads","category":"block","entry_count":7})"));
    EXPECT_EQ(g.id, QStringLiteral("default:airport_block"));
    EXPECT_EQ(g.defaultAction, RuleSubscriptionAction::reject);
    EXPECT_EQ(g.actionBreakdown, (RuleActionBreakdown { 0, 0, 7, 0 }));
    EXPECT_EQ(g.sha256, QStringLiteral("0000000000000000"));
    EXPECT_EQ(g.source, RuleSubscriptionSource::airportDefault);
    EXPECT_EQ(g.editable, false);
    EXPECT_EQ(g.deletable, false);
    EXPECT_EQ(g.copyable, true);
    EXPECT_EQ(g.toggleable, true);
    EXPECT_EQ(g.quotaExempt, true);
    EXPECT_EQ(g.defaultGroupId, QStringLiteral("airport_block"));
    EXPECT_EQ(g.name, QStringLiteral("Ads"));
    EXPECT_EQ(defaultGroupFromJson(Json::parse(R"({"name":"x"})")).id, QStringLiteral("default:"));
    EXPECT_EQ(defaultGroupFromJson(Json::parse(R"({"id":"default:g2"})")).id, QStringLiteral("default:g2"));
}

TEST(RuleSubscriptionListReply, FullDefaultGroupIsCompletedBeforeItIsRead)
{
    const RuleSubscription g
        = defaultGroupFromJson(Json::parse(R"({"default_group_id":"airport_proxy","source":"airport_default","category":"Proxy"})"));
    EXPECT_EQ(g.id, QStringLiteral("default:airport_proxy"));
    EXPECT_EQ(g.name, QStringLiteral("airport_proxy"));
    EXPECT_EQ(g.defaultAction, RuleSubscriptionAction::proxy);
    EXPECT_EQ(g.actionBreakdown, (RuleActionBreakdown { 0, 0, 0, 0 }));
    EXPECT_EQ(g.sha256, QStringLiteral("0000000000000000"));
    EXPECT_EQ(g.editable, false);
    EXPECT_EQ(g.quotaExempt, true);
    EXPECT_EQ(defaultGroupFromJson(Json::parse(R"({"source":"airport_default"})")).id, QString());
    // A present null default action is kept as present and reads as direct.
    EXPECT_EQ(defaultGroupFromJson(Json::parse(R"({"source":"x","category":"block","default_action":null})")).defaultAction,
        RuleSubscriptionAction::direct);
    const RuleSubscription counted = defaultGroupFromJson(Json::parse(R"({"sha256":"ab","category":"block","entry_count":4})"));
    EXPECT_EQ(counted.actionBreakdown.block, 4);
}

TEST(RuleSubscriptionListReply, DisabledGroupIdsAndDefaultGroupKeys)
{
    RuleSubscriptionList groups { read(R"({"id":"default:airport_block","default_group_id":" airport_block ","enabled":false})"),
        read(R"({"id":"default:airport_proxy","default_group_id":"airport_proxy","enabled":true})"),
        read(R"({"id":"default:x","enabled":false})") };
    EXPECT_EQ(disabledDefaultGroupIds(groups), QSet<QString> { QStringLiteral("airport_block") });
    EXPECT_EQ(defaultGroupIdOf(groups[2]), QStringLiteral("x"));
    EXPECT_EQ(defaultGroupIdOf(groups[0]), QStringLiteral("airport_block"));
}

} // namespace
