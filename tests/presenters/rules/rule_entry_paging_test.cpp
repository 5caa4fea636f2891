// How a page joins the rows shown so far, and what the filter and the search leave.

#include "app/presenters/rules/rule_entry_paging.h"

#include <gtest/gtest.h>

namespace {

RuleEntry e(const char* host, RuleEntryAction action = RuleEntryAction::direct)
{
    return RuleEntry(QString::fromUtf8(host), action);
}

QStringList hosts(const RuleEntryList& list)
{
    QStringList out;
    for (const RuleEntry& x : list)
        out.append(x.host + QLatin1Char('=') + wireText(x.action));
    return out;
}

TEST(RuleEntryPaging, APageReplacesRowsOfTheSameRuleInPlaceAndAppendsNewOnes)
{
    const RuleEntryList shown = { e("domain:a.t"), e("b.t"), e("domain:c.t") };
    const RuleEntryList page = { e("domain:B.t", RuleEntryAction::block), e("domain:d.t"), e("domain:A.T", RuleEntryAction::proxy) };
    EXPECT_EQ(hosts(mergeEntriesByKey(shown, page)),
        (QStringList { QStringLiteral("domain:A.T=proxy"), QStringLiteral("domain:B.t=block"), QStringLiteral("domain:c.t=direct"),
            QStringLiteral("domain:d.t=direct") }));
}

TEST(RuleEntryPaging, TheFilterKeepsOneActionAndTheSearchMatchesHostsCaseInsensitively)
{
    const RuleEntryList all = { e("domain:Ads.t", RuleEntryAction::block), e("domain:ads2.t"), e("domain:news.t", RuleEntryAction::block) };
    EXPECT_EQ(filterEntries(all, std::nullopt, QString()).size(), 3);
    EXPECT_EQ(hosts(filterEntries(all, RuleEntryAction::block, QString())),
        (QStringList { QStringLiteral("domain:Ads.t=block"), QStringLiteral("domain:news.t=block") }));
    EXPECT_EQ(hosts(filterEntries(all, std::nullopt, QStringLiteral("ads"))),
        (QStringList { QStringLiteral("domain:Ads.t=block"), QStringLiteral("domain:ads2.t=direct") }));
    EXPECT_EQ(
        hosts(filterEntries(all, RuleEntryAction::block, QStringLiteral("ads"))), (QStringList { QStringLiteral("domain:Ads.t=block") }));
    EXPECT_EQ(indexOfKey(all, QStringLiteral("NEWS.t")), 2);
    EXPECT_EQ(indexOfKey(all, QStringLiteral("none.t")), -1);
}

} // namespace
