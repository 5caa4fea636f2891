#include "app/bundles/screens/kill_switch_notice_texts.h"
#include "app/shell/layers/kill_switch_banner.h"
#include "tests/shell/stock_controls.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

namespace Texts = KillSwitchNoticeTexts;

KillSwitchInfo policyWith(QString reason, QString userMessage = {}, QString scope = {}, QString value = {}, QString id = {})
{
    KillSwitchInfo p;
    p.reasonCode = std::move(reason);
    p.userMessage = std::move(userMessage);
    p.scope = std::move(scope);
    p.scopeValue = std::move(value);
    p.switchId = std::move(id);
    return p;
}

TEST(KillSwitchNoticeTexts, ReasonsByExactCode)
{
    const struct {
        const char* code;
        const char* emoji;
        const char* english;
        const char* chinese;
    } cases[] = {
        { "abuse", "\U0001F6AB", "Unusual account activity detected. Service is paused. Contact support if you have questions.",
            "检测到账户存在异常使用,服务已暂停。如有疑问请联系客服。" },
        { "compliance", "\u2696\uFE0F", "Service temporarily unavailable for compliance reasons. Contact support if you have questions.",
            "由于合规原因,服务暂时不可用。如有疑问请联系客服。" },
        { "fraud", "\U0001F6D1", "Account protection enabled. Please contact support to verify your identity.",
            "账户安全保护已激活。请联系客服核实身份。" },
        { "ops_emergency", "\u26A0\uFE0F", "Service is under emergency maintenance. Please try again later.",
            "服务正在紧急维护中,请稍后重试。" },
        { "user_request", "\U0001F44B", "Account disabled from another device. Contact support to restore.",
            "账户已在其他设备上停用。如需恢复请联系客服。" },
        { "Abuse", "\u26A0\uFE0F", "Administrator has paused this account. Please try again later or contact support.",
            "管理员暂停了此账户的服务。请稍后重试或联系客服。" },
        { "", "\u26A0\uFE0F", "Administrator has paused this account. Please try again later or contact support.",
            "管理员暂停了此账户的服务。请稍后重试或联系客服。" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Texts::reasonEmoji(QString::fromUtf8(c.code)), QString::fromUtf8(c.emoji)) << c.code;
        EXPECT_EQ(Texts::reasonText(QString::fromUtf8(c.code), false), QString::fromUtf8(c.english)) << c.code;
        EXPECT_EQ(Texts::reasonText(QString::fromUtf8(c.code), true), QString::fromUtf8(c.chinese)) << c.code;
    }
}

TEST(KillSwitchNoticeTexts, BodyScopeAndIncident)
{
    EXPECT_EQ(Texts::bodyText(std::nullopt, false, false),
        QStringLiteral("Administrator has paused this account. Please try again later or contact support."));
    EXPECT_EQ(Texts::bodyText(policyWith(QStringLiteral("fraud"), QStringLiteral("Call us")), true, false), QStringLiteral("Call us"));
    EXPECT_EQ(Texts::bodyText(policyWith(QStringLiteral("ops_emergency")), false, true),
        QStringLiteral("Service is under emergency maintenance. Please try again later. Update the client core to release this policy."));
    EXPECT_EQ(Texts::bodyText(policyWith(QStringLiteral("fraud"), QStringLiteral("Call us")), true, true),
        QString::fromUtf8("Call us 请更新客户端内核后重试解除。"));
    EXPECT_FALSE(Texts::scopeLabel(std::nullopt, false));
    EXPECT_FALSE(Texts::incidentLine(policyWith({}), false));

    const struct {
        const char* scope;
        const char* value;
        const char* english;
        const char* chinese;
    } scopes[] = {
        { "global", "x", "Global lockdown", "全局封禁" },
        { "airport", "", "Airport lockdown", "线路封禁" },
        { "airport", "t-1", "Airport lockdown: t-1", "线路封禁: t-1" },
        { "user", "42", "Account lockdown", "账号封禁" },
        { "node", "1.2.3.4:443", "Node lockdown: 1.2.3.4:443", "节点封禁: 1.2.3.4:443" },
        { "Global", "", "Scope: Global", "封禁范围: Global" },
        { "tenant", "t-9", "Scope: tenant (t-9)", "封禁范围: tenant (t-9)" },
    };
    for (const auto& s : scopes) {
        const KillSwitchInfo p = policyWith({}, {}, QString::fromUtf8(s.scope), QString::fromUtf8(s.value));
        EXPECT_EQ(Texts::scopeLabel(p, false), QString::fromUtf8(s.english)) << s.scope;
        EXPECT_EQ(Texts::scopeLabel(p, true), QString::fromUtf8(s.chinese)) << s.scope;
    }
    const KillSwitchInfo withId = policyWith({}, {}, {}, {}, QStringLiteral("ks-7"));
    EXPECT_EQ(Texts::incidentLine(withId, false), QStringLiteral("Incident ID: ks-7"));
    EXPECT_EQ(Texts::incidentLine(withId, true), QString::fromUtf8("事件编号: ks-7"));
}

TEST(KillSwitchNotice, AcknowledgingLeavesTheNoticeAsItIs)
{
    QWidget window;
    window.resize(800, 600);
    auto* notice = new KillSwitchBanner(
        policyWith(QStringLiteral("abuse"), {}, QStringLiteral("user"), {}, QStringLiteral("ks-1")), false, false, &window);
    notice->setGeometry(window.rect());
    window.show();
    auto* title = notice->findChild<QLabel*>(QStringLiteral("kill_switch_banner_title"));
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), QStringLiteral("Service paused"));
    EXPECT_EQ(notice->findChild<QLabel*>(QStringLiteral("kill_switch_banner_scope_text"))->text(), QStringLiteral("Account lockdown"));
    auto* ack = notice->findChild<QPushButton*>(QStringLiteral("kill_switch_banner_acknowledge"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->text(), QStringLiteral("I understand"));
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(ack, Qt::LeftButton);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(ack->isEnabled());
    QWidget* card = notice->findChild<QWidget*>(QStringLiteral("kill_switch_banner_card"));
    ASSERT_TRUE(card);
    EXPECT_GE(card->width(), 280);
    EXPECT_LE(card->width(), 520);
}

} // namespace

namespace {

TEST(KillSwitchNotice, ItsButtonIsTheKitsAndNotQtsGreyOne)
{
    QWidget window;
    window.resize(800, 600);
    auto* notice = new KillSwitchBanner(policyWith({}, {}, QStringLiteral("user"), {}, {}), false, false, &window);
    notice->setGeometry(window.rect());
    window.show();
    EXPECT_EQ(stockControls(window), QStringList());
}

} // namespace
