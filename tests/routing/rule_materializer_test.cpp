#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/pending_rule_creation.h"
#include "app/routing/rule_sets/rule_entry_page.h"
#include "app/routing/rule_sets/rule_materializer.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

namespace {

const QDateTime kRuleMaterializerTestNow = QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC);

RuleEntry entry(const char* host, RuleEntryAction action)
{
    return RuleEntry(QString::fromUtf8(host), action);
}

AirportRuleSnapshot base()
{
    AirportRuleSnapshot s = emptyLocalSnapshot(QStringLiteral("A1"), kRuleMaterializerTestNow);
    s.directDomains = { QStringLiteral("domain:a.example"), QStringLiteral("domain:b.example") };
    s.blockIps = { QStringLiteral("10.0.0.0/8") };
    return s;
}

TEST(RuleMaterializer, UpdatesMoveEntriesBetweenListsAndAddsAreDeduplicated)
{
    const AirportRuleSnapshot moved
        = materializeRuleEntries(base(), {}, {}, { entry("a.example", RuleEntryAction::block) }, kRuleMaterializerTestNow);
    EXPECT_EQ(moved.directDomains, QStringList { QStringLiteral("domain:b.example") });
    EXPECT_EQ(moved.blockDomains, QStringList { QStringLiteral("domain:a.example") });
    EXPECT_EQ(moved.version, QStringLiteral("local-1700000000123000"));
    EXPECT_EQ(moved.airportId, QStringLiteral("A1"));
    EXPECT_EQ(moved.fetchedAt, kRuleMaterializerTestNow);

    const AirportRuleSnapshot same
        = materializeRuleEntries(base(), {}, {}, { entry("a.example", RuleEntryAction::direct) }, kRuleMaterializerTestNow);
    EXPECT_EQ(same.directDomains, (QStringList { QStringLiteral("domain:b.example"), QStringLiteral("domain:a.example") }));

    const AirportRuleSnapshot twice = materializeRuleEntries(base(),
        { entry("c.example", RuleEntryAction::proxy), entry("DOMAIN-SUFFIX,c.example", RuleEntryAction::proxy),
            entry("::1", RuleEntryAction::proxy) },
        {}, {}, kRuleMaterializerTestNow);
    EXPECT_EQ(twice.proxyDomains, QStringList { QStringLiteral("domain:c.example") });
    EXPECT_EQ(twice.proxyIps, QStringList { QStringLiteral("::1") });
}

TEST(RuleMaterializer, RemovalsMatchByIdentityKey)
{
    const AirportRuleSnapshot removed = materializeRuleEntries(
        base(), {}, { QStringLiteral("DOMAIN-SUFFIX,A.example"), QStringLiteral("IP-CIDR,10.0.0.0/8") }, {}, kRuleMaterializerTestNow);
    EXPECT_EQ(removed.directDomains, QStringList { QStringLiteral("domain:b.example") });
    EXPECT_TRUE(removed.blockIps.isEmpty());
}

TEST(RuleMaterializer, DiagnosticsSortOutWhatCouldNotBeUsed)
{
    RuleMaterializeDiagnostics d;
    const AirportRuleSnapshot s = materializeRuleEntries(base(),
        { entry("MATCH,DIRECT", RuleEntryAction::direct), entry("lonely", RuleEntryAction::direct),
            entry("geoip:cn@x", RuleEntryAction::block) },
        {}, {}, kRuleMaterializerTestNow, &d);
    EXPECT_EQ(d.skippedDirectives, QSet<QString> { QStringLiteral("MATCH,DIRECT") });
    EXPECT_EQ(d.unsupportedHosts, QSet<QString> { QStringLiteral("lonely") });
    EXPECT_EQ(d.localOnlyHosts.value(QStringLiteral("geoip:cn@x")), RuleRefusal::of(RuleRefusalKind::geoipInvalid));
    EXPECT_TRUE(d.serverRejectedHosts.isEmpty());
    EXPECT_EQ(s.blockIps, (QStringList { QStringLiteral("10.0.0.0/8"), QStringLiteral("geoip:cn@x") }));
    EXPECT_EQ(s.directDomains, base().directDomains);
}

TEST(RuleMaterializer, ReplayFoldsMutationsInOrder)
{
    PendingRuleMutation first;
    first.add = { entry("x.example", RuleEntryAction::direct) };
    PendingRuleMutation second;
    second.update = { entry("x.example", RuleEntryAction::proxy) };
    second.remove = { QStringLiteral("b.example") };
    const AirportRuleSnapshot out = replayEntryMutations(base(), { first, second }, kRuleMaterializerTestNow);
    EXPECT_EQ(out.directDomains, QStringList { QStringLiteral("domain:a.example") });
    EXPECT_EQ(out.proxyDomains, QStringList { QStringLiteral("domain:x.example") });
    EXPECT_EQ(replayEntryMutations(base(), {}, kRuleMaterializerTestNow), base());
}

TEST(PendingRuleRecords, MutationsRoundTripAndRefuseWrongTypes)
{
    const Json stored = Json::parse(R"([{"operation_id":" op1 ","subscription_id":"s1","add":[{"host":"a.example","action":"Reject"}],
        "remove":[" b ","",3],"update":"x","created_at":1700000000000}])");
    const PendingRuleMutationList list = pendingMutationsFromJson(stored);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].operationId, QStringLiteral("op1"));
    EXPECT_EQ(list[0].add[0].action, RuleEntryAction::block);
    EXPECT_EQ(list[0].remove, (QStringList { QStringLiteral("b"), QStringLiteral("3") }));
    EXPECT_TRUE(list[0].update.isEmpty());
    EXPECT_EQ(compactJsonText(list[0].toJson()),
        QStringLiteral(
            R"({"operation_id":"op1","subscription_id":"s1","add":[{"host":"a.example","action":"block"}],"remove":["b","3"],"update":[],"created_at":1700000000000})"));
    for (const char* bad : { R"([{"operation_id":5}])", R"([{"remove":"b"}])", R"([{"add":[{"host":"a","action":"allow"}]}])",
             R"([{"created_at":"1"}])", R"([3])" })
        EXPECT_THROW(pendingMutationsFromJson(Json::parse(bad)), RuleFormatError) << bad;
}

TEST(PendingRuleRecords, OperationIdsAreDigestsOfTheCompactJson)
{
    // sha256 of
    // {"airport_id":"A1","subscription_id":"s1","created_at":1700000000000000,"add":[{"host":"a.example","action":"direct"}],"remove":[],"update":[]}
    EXPECT_EQ(PendingRuleMutation::makeOperationId(
                  QStringLiteral("A1"), QStringLiteral("s1"), 1700000000000000LL, { entry("a.example", RuleEntryAction::direct) }, {}, {}),
        QStringLiteral("27ebf4da2277fe6a452621be"));
    // sha256 of "geosite-draft-upgrade-v1:op"
    EXPECT_EQ(PendingRuleMutation::geositeUpgradeOperationId(QStringLiteral("op")),
        QStringLiteral("4c7eb514d98cee7d04cbf992f5e2fc07a7188923b2998cd3360df1688d3e447a"));
}

TEST(PendingRuleRecords, CreationsValidateAndStandInAsPlaceholders)
{
    const PendingRuleCreation c
        = PendingRuleCreation::fromJson(Json::parse(R"({"operation_id":"op","local_id":"local-file-abc","name":"Mine",
        "default_action":"reject","entries":[{"host":"a.example","action":"block"},{"host":"b.example","action":"proxy"}],"local_entries":[],
        "created_at":1700000000999})"));
    EXPECT_TRUE(c.isValid());
    EXPECT_EQ(c.localEntries, c.entries);
    const RuleSubscription p = placeholderForDraft(c);
    const QByteArray entriesJson = R"([{"host":"a.example","action":"block"},{"host":"b.example","action":"proxy"}])";
    EXPECT_EQ(p.id, QStringLiteral("local-file-abc"));
    EXPECT_EQ(p.entryCount, 2);
    EXPECT_EQ(p.sizeBytes, entriesJson.size());
    EXPECT_EQ(p.sha256, QString::fromLatin1(QCryptographicHash::hash(entriesJson, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(p.updatedAt, 1700000000);
    EXPECT_EQ(p.format, RuleSubscriptionFormat::domainList);
    EXPECT_EQ(p.source, RuleSubscriptionSource::userManaged);
    EXPECT_EQ(p.actionBreakdown, (RuleActionBreakdown { 0, 1, 1, 0 }));
    EXPECT_EQ(p.defaultAction, RuleSubscriptionAction::reject);
    EXPECT_EQ(p.editable, false);
    EXPECT_EQ(p.deletable, true);
    EXPECT_EQ(p.copyable, false);
    EXPECT_EQ(p.toggleable, false);
    EXPECT_EQ(p.localEntryCount, 2);
    EXPECT_EQ(p.localSizeBytes, entriesJson.size());

    PendingRuleCreation unnamed = c;
    unnamed.name.clear();
    EXPECT_FALSE(unnamed.isValid());
    PendingRuleCreation wrongId = c;
    wrongId.localId = QStringLiteral("file-abc");
    EXPECT_FALSE(wrongId.isValid());
    EXPECT_EQ(
        PendingRuleCreation::localIdFor(QString(64, QLatin1Char('f'))), QStringLiteral("local-file-") + QString(24, QLatin1Char('f')));
}

TEST(RuleEntryPage, ReaderAndItsRefusals)
{
    const RuleEntryPage page
        = RuleEntryPage::fromJson(Json::parse(R"({"entries":[{"host":"a","action":"direct"}],"total":40,"next_cursor":" c2 "})"));
    EXPECT_EQ(page.total, 40);
    EXPECT_EQ(page.nextCursor, QStringLiteral("c2"));
    EXPECT_EQ(RuleEntryPage::fromJson(Json::parse(R"({"entries":[{"host":"a","action":"direct"}],"next_cursor":"   "})")).nextCursor,
        std::nullopt);
    EXPECT_EQ(RuleEntryPage::fromJson(Json::parse(R"({"entries":[{"host":"a","action":"direct"}],"total_entries":7,"total":9})")).total, 7);
    EXPECT_EQ(
        RuleEntryPage::fromJson(Json::parse(R"({"entries":[{"host":"a","action":"direct"},{"host":"b","action":"direct"}]})")).total, 2);
    try {
        RuleEntryPage::fromJson(Json::parse(R"({"next_cursor":5})"));
        ADD_FAILURE();
    } catch (const RuleFormatError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Unknown rule entry page next_cursor: 5"));
    }
    EXPECT_THROW(RuleEntryPage::fromJson(Json::parse(R"({"total":"5"})")), RuleFormatError);
}

TEST(RuleEntryPage, PendingChangesAreLaidOverThePage)
{
    const RuleEntryList shown { entry("a.example", RuleEntryAction::direct), entry("b.example", RuleEntryAction::direct),
        entry("c.example", RuleEntryAction::direct) };
    PendingRuleMutation m;
    m.remove = { QStringLiteral("DOMAIN-SUFFIX,b.example") };
    m.update = { entry("a.example", RuleEntryAction::block) };
    m.add = { entry("new.example", RuleEntryAction::proxy) };
    PendingRuleMutation again;
    again.add = { entry("b.example", RuleEntryAction::proxy) };
    const RuleEntryList first = mergePendingIntoEntries(shown, { m, again });
    QStringList order;
    for (const RuleEntry& e : first)
        order.append(e.host + QLatin1Char('/') + wireText(e.action));
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("a.example/block"), QStringLiteral("c.example/direct"), QStringLiteral("new.example/proxy"),
            QStringLiteral("b.example/proxy") }));
    const RuleEntryList later = mergePendingIntoEntries(shown, { m }, false);
    ASSERT_EQ(later.size(), 2);
    EXPECT_EQ(later[0].action, RuleEntryAction::block);
    EXPECT_EQ(later[1].host, QStringLiteral("c.example"));
}

} // namespace
