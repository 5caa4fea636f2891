#include "app/api/query_operations.h"

const QStringList& QueryOperations::v3ReadSet()
{
    static const QStringList set { QStringLiteral("user.info"), QStringLiteral("mw.addresses"), QStringLiteral("device.list"),
        QStringLiteral("system.caps"), QStringLiteral("user.entitlement.watch"), QStringLiteral("user.sub"), QStringLiteral("notice.list"),
        QStringLiteral("app.check_update"), QStringLiteral("plan.list"), QStringLiteral("pay.methods"), QStringLiteral("user.transfer"),
        QStringLiteral("invite.info"), QStringLiteral("order.list"), QStringLiteral("order.detail"), QStringLiteral("cs.history"),
        QStringLiteral("user.bundle_runtime_fetch"), QStringLiteral("user.routing_rules"), QStringLiteral("user.preview_rule_entries"),
        QStringLiteral("user.list_rule_subscriptions"), QStringLiteral("user.list_rule_entries"), QStringLiteral("entry.pool"),
        QStringLiteral("entry.pool.page") };
    return set;
}

const QStringList& QueryOperations::offMainThreadSet()
{
    static const QStringList set { QStringLiteral("user.sub"), QStringLiteral("user.routing_rules"),
        QStringLiteral("user.bundle_runtime_fetch") };
    return set;
}

const QStringList& QueryOperations::ruleOperationSet()
{
    static const QStringList set { QStringLiteral("user.preview_rule_subscription"), QStringLiteral("user.preview_rule_entries"),
        QStringLiteral("user.list_rule_subscriptions"), QStringLiteral("user.list_rule_entries"),
        QStringLiteral("user.add_rule_subscription"), QStringLiteral("user.create_rule_subscription_from_entries"),
        QStringLiteral("user.update_rule_subscription"), QStringLiteral("user.remove_rule_subscription"),
        QStringLiteral("user.refresh_rule_subscriptions"), QStringLiteral("user.set_default_rule_group_enabled"),
        QStringLiteral("user.fork_rule_subscription"), QStringLiteral("user.fork_default_rule_group"),
        QStringLiteral("user.update_rule_entries") };
    return set;
}

qint64 QueryOperations::maxResponseBytesForOp(const QString& op)
{
    if (op == QLatin1String("user.bundle_runtime_fetch"))
        return 5242880;
    if (op == QLatin1String("entry.pool") || op == QLatin1String("entry.pool.page"))
        return 262144;
    // The chat's history holds up to the 200 messages the chat keeps; each may be a long answer.
    if (op == QLatin1String("user.sub") || op == QLatin1String("user.routing_rules") || ruleOperationSet().contains(op)
        || op == QLatin1String("cs.history"))
        return 4194304;
    // Lists that grow with the operator's notices and plans or the account's orders and devices
    // ("device.list" asks for up to 1,000); 150 ordinary notices already pass 64 KiB.
    if (op == QLatin1String("notice.list") || op == QLatin1String("order.list") || op == QLatin1String("plan.list")
        || op == QLatin1String("device.list"))
        return 1048576;
    return 65536;
}

bool QueryOperations::isRoutingRulesOp(const QString& op)
{
    return op.startsWith(QLatin1String("user.")) && (op.contains(QLatin1String("rule_")) || op == QLatin1String("user.routing_rules"));
}
