// The airport default rules card: its summary, the rows' keys, counts and labels, and what
// its open, switch and copy controls report.

#include "app/pages/rules/list/airport_default_rules_card.h"
#include "app/shell/l10n/app_localizations.h"

#include "tests/support/qt_printers.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

const AppLocalizations& table(const char* locale)
{
    return lookupAppLocalizations(QLocale(QString::fromLatin1(locale)));
}

RuleSubscription group(const char* id, const char* groupId, int entries, bool enabled = true)
{
    RuleSubscription g;
    g.id = QString::fromLatin1(id);
    if (groupId)
        g.defaultGroupId = QString::fromLatin1(groupId);
    g.name = g.id;
    g.entryCount = entries;
    g.enabled = enabled;
    g.source = RuleSubscriptionSource::airportDefault;
    return g;
}

QString labelText(const QWidget& root, const QString& key)
{
    auto* label = root.findChild<QLabel*>(key);
    return label ? label->text() : QStringLiteral("<none>");
}

TEST(AirportDefaultRulesCard, SummariesCountEveryGroupAndTellHowManyAreOn)
{
    EXPECT_EQ(AirportDefaultRulesCard::summaryText({ group("default:a", "a", 1200), group("default:b", "b", 300, false) }, table("zh_CN")),
        QStringLiteral("2 类 · 1,500 条 · 部分启用"));
    EXPECT_EQ(AirportDefaultRulesCard::summaryText({}, table("en")), QStringLiteral("0 groups · 0 rules · All disabled"));
    EXPECT_EQ(AirportDefaultRulesCard::summaryText({ group("default:a", "a", 1), group("default:b", "b", 2) }, table("en")),
        QStringLiteral("2 groups · 3 rules · All enabled"));
    EXPECT_EQ(AirportDefaultRulesCard::summaryText({ group("default:a", "a", 1, false) }, table("zh_CN")),
        QStringLiteral("1 类 · 1 条 · 全部停用"));
    EXPECT_EQ(AirportDefaultRulesCard::summaryText({ group("default:a", "a", 1, false) }, table("ar")),
        QStringLiteral("1 مجموعات · 1 قاعدة · الكل معطّل"));

    AirportDefaultRulesCard::Inputs none;
    AirportDefaultRulesCard empty(none);
    EXPECT_EQ(labelText(empty, QStringLiteral("airport_default_rules_empty")), QStringLiteral("No airport default groups"));
}

TEST(AirportDefaultRulesCard, CategoryLabelsFallBackToTheDefaultAction)
{
    struct Case {
        const char* category;
        RuleSubscriptionAction action;
        const char* zh;
        const char* en;
    };
    const Case cases[] = {
        { "direct", RuleSubscriptionAction::proxy, "直连", "Direct" },
        { "Reject ", RuleSubscriptionAction::direct, "拦截", "Block" },
        { "block", RuleSubscriptionAction::direct, "拦截", "Block" },
        { "proxy", RuleSubscriptionAction::direct, "代理", "Proxy" },
        { "cn_direct", RuleSubscriptionAction::direct, "中国直连", "CN direct" },
        { "private_ip", RuleSubscriptionAction::direct, "私有地址", "Private IP" },
        { "streaming", RuleSubscriptionAction::reject, "拦截", "Block" },
        { nullptr, RuleSubscriptionAction::proxy, "代理", "Proxy" },
    };
    for (const Case& c : cases) {
        RuleSubscription g = group("default:x", nullptr, 0);
        if (c.category)
            g.category = QString::fromLatin1(c.category);
        g.defaultAction = c.action;
        EXPECT_EQ(AirportDefaultRulesCard::categoryLabel(g, table("zh_CN")), QString::fromUtf8(c.zh))
            << (c.category ? c.category : "(none)");
        EXPECT_EQ(AirportDefaultRulesCard::categoryLabel(g, table("en")), QString::fromUtf8(c.en)) << (c.category ? c.category : "(none)");
    }
}

TEST(AirportDefaultRulesCard, RowsAreKeyedByTheGroupKeyAndReportTheirControls)
{
    RuleSubscription cn = group("default:cn", "", 1234567);
    cn.sizeBytes = 1536;
    RuleSubscription locked = group("default:ads", " airport_block ", 7);
    locked.toggleable = false;
    locked.name.clear();
    QList<QString> opened, copied, toggled;
    AirportDefaultRulesCard::Inputs in;
    in.groups = { cn, locked };
    in.onOpen = [&opened](const RuleSubscription& g) { opened << g.id; };
    in.onCopy = [&copied](const RuleSubscription& g) { copied << g.id; };
    in.onToggle
        = [&toggled](const RuleSubscription& g, bool on) { toggled << g.id + (on ? QStringLiteral("=on") : QStringLiteral("=off")); };
    in.copyingKeys = { QStringLiteral("airport_block") };
    AirportDefaultRulesCard card(in);
    card.resize(640, 600);
    card.show();
    EXPECT_FALSE(card.isExpanded());
    auto* expansion = card.findChild<QWidget*>(QStringLiteral("airport_default_rules_expansion"));
    ASSERT_TRUE(expansion);
    QTest::mouseClick(expansion, Qt::LeftButton, {}, expansion->rect().center());
    EXPECT_TRUE(card.isExpanded());

    EXPECT_EQ(labelText(card, QStringLiteral("airport_default_group_cn_count")), QStringLiteral("1,234,567 rules · 1.5 KB"));
    auto* cnSwitch = card.findChild<QCheckBox*>(QStringLiteral("airport_default_group_cn_switch"));
    ASSERT_TRUE(cnSwitch);
    EXPECT_TRUE(cnSwitch->isEnabled()) << "an absent toggleable flag counts as true";
    cnSwitch->click();
    EXPECT_EQ(toggled, QList<QString> { QStringLiteral("default:cn=off") });
    auto* cnCopy = card.findChild<QPushButton*>(QStringLiteral("airport_default_group_cn_copy"));
    ASSERT_TRUE(cnCopy);
    EXPECT_EQ(cnCopy->text(), QStringLiteral("Copy and edit"));
    cnCopy->click();
    EXPECT_EQ(copied, QList<QString> { QStringLiteral("default:cn") });
    auto* details = card.findChild<QWidget*>(QStringLiteral("airport_default_group_cn_details"));
    ASSERT_TRUE(details);
    QTest::mouseClick(details, Qt::LeftButton, {}, details->rect().center());
    EXPECT_EQ(opened, QList<QString> { QStringLiteral("default:cn") });

    EXPECT_EQ(labelText(card, QStringLiteral("airport_default_group_airport_block_name")), QStringLiteral("Unnamed rule group"));
    EXPECT_FALSE(card.findChild<QCheckBox*>(QStringLiteral("airport_default_group_airport_block_switch"))->isEnabled());
    auto* busy = card.findChild<QPushButton*>(QStringLiteral("airport_default_group_airport_block_copy"));
    EXPECT_EQ(busy->text(), QStringLiteral("Copying..."));
    EXPECT_FALSE(busy->isEnabled());
}

} // namespace
