/*
 * Holds the fixed list of client mutations and answers questions about it by action name. Each row
 * is built by a small helper that fills in the common budget and leaves the path open; the path is
 * worked out only when a row is asked for it. Lookups scan the list, which is built on first use
 * and not changed afterwards. The set of actions that use persisted authority is kept apart from
 * the rows, so a new action may need an entry in both places.
 */
#include "app/api/client_mutation_routes.h"

#include <QStringList>

namespace {

// Rows that name no budget get 32768 bytes, and rows that name no path leave it to routePath. The
// action must be Latin-1 text.
ClientMutationRouteSpec row(const char* action, ClientMutationRoute route, ClientMutationEffect effect, qint64 budget = 32768,
    std::optional<QString> path = std::nullopt)
{
    return ClientMutationRouteSpec { QString::fromLatin1(action), route, effect, budget, std::move(path) };
}

} // namespace

QString clientMutationRouteText(ClientMutationRoute route)
{
    return route == ClientMutationRoute::preAuth ? QStringLiteral("ClientMutationRoute.preAuth")
                                                 : QStringLiteral("ClientMutationRoute.session");
}

QString clientMutationEffectText(ClientMutationEffect effect)
{
    return effect == ClientMutationEffect::effect ? QStringLiteral("ClientMutationEffect.effect")
                                                  : QStringLiteral("ClientMutationEffect.check");
}

// The order decides: an explicit path wins, then the image action, then the route kind.
// "client.telemetry.preauth" therefore goes to its telemetry path although its route is preAuth,
// and "cs.send_image" does not go to the session query route.
QString ClientMutationRouteSpec::routePath() const
{
    if (path)
        return *path;
    if (action == QLatin1String("cs.send_image"))
        return QStringLiteral("/api/v3/client/cs/image");
    return route == ClientMutationRoute::preAuth ? QStringLiteral("/api/v3/client/pre-auth/query") : QStringLiteral("/api/v3/client/query");
}

const QList<ClientMutationRouteSpec>& ClientMutationRoutes::table()
{
    using R = ClientMutationRoute;
    using E = ClientMutationEffect;
    // Built once and constant from then on, so references to the list and pointers to its rows
    // stay valid until static objects are destroyed at exit. The larger budgets are 327680, ten
    // times the default, and 524288, sixteen times.
    static const QList<ClientMutationRouteSpec> rows {
        row("auth.send_verify", R::preAuth, E::effect),
        row("auth.forget", R::preAuth, E::effect),
        row("airport.2fa_verify", R::preAuth, E::effect),
        row("qr.init", R::preAuth, E::effect),
        row("qr.status", R::preAuth, E::effect),
        row("qr.from_panel", R::preAuth, E::effect),
        row("auth.confirm_desktop", R::session, E::effect),
        row("user.change_pwd", R::session, E::effect),
        row("user.reset_sub", R::session, E::effect),
        row("user.delete", R::session, E::effect),
        row("device.register", R::session, E::effect),
        row("device.remove", R::session, E::effect),
        row("device.checkin", R::session, E::effect),
        row("device.heartbeat", R::session, E::check),
        row("session.refresh", R::session, E::check),
        row("entry.probe", R::session, E::check),
        row("plan.order", R::session, E::effect),
        row("plan.pay", R::session, E::effect),
        row("order.cancel", R::session, E::effect),
        row("coupon.check", R::session, E::effect),
        row("user.redeem", R::session, E::effect),
        row("invite.generate", R::session, E::effect),
        row("user.preview_rule_subscription", R::session, E::effect),
        row("user.add_rule_subscription", R::session, E::effect),
        row("user.create_rule_subscription_from_entries", R::session, E::effect, 327680),
        row("user.update_rule_subscription", R::session, E::effect),
        row("user.remove_rule_subscription", R::session, E::effect),
        row("user.refresh_rule_subscriptions", R::session, E::effect),
        row("user.set_default_rule_group_enabled", R::session, E::effect),
        row("user.fork_default_rule_group", R::session, E::effect),
        row("user.fork_rule_subscription", R::session, E::effect),
        row("user.update_rule_entries", R::session, E::effect, 327680),
        row("cs.open", R::session, E::effect),
        row("cs.send", R::session, E::effect),
        row("cs.send_image", R::session, E::effect, 327680),
        row("client.telemetry.ingest", R::session, E::check, 524288, QStringLiteral("/api/v3/client/telemetry")),
        row("client.telemetry.preauth", R::preAuth, E::check, 524288, QStringLiteral("/api/v3/client/telemetry")),
        row("client.crash.report", R::session, E::check, 524288, QStringLiteral("/api/v3/client/crash-report")),
    };
    return rows;
}

// Names are compared exactly, including case, and the first matching row wins, so an action should
// appear only once. The pointer refers into the shared table: the caller does not own it, and gets
// null for an unknown action.
const ClientMutationRouteSpec* ClientMutationRoutes::find(const QString& action)
{
    for (const auto& r : table())
        if (r.action == action)
            return &r;
    return nullptr;
}

// Each name listed here is an effect row of the table, which matters because the recorder refuses
// to make records for check rows. The reverse does not hold: "plan.order" is an effect row but
// answers false, as does an unknown action.
bool ClientMutationRoutes::usesPersistedAuthority(const QString& action)
{
    static const QStringList set { QStringLiteral("auth.send_verify"), QStringLiteral("auth.forget"),
        QStringLiteral("auth.confirm_desktop"), QStringLiteral("airport.2fa_verify"), QStringLiteral("qr.init"),
        QStringLiteral("qr.status"), QStringLiteral("qr.from_panel"), QStringLiteral("device.register"), QStringLiteral("device.remove"),
        QStringLiteral("device.checkin"), QStringLiteral("user.change_pwd"), QStringLiteral("user.reset_sub"),
        QStringLiteral("user.delete"), QStringLiteral("cs.open"), QStringLiteral("cs.send"), QStringLiteral("cs.send_image") };
    return set.contains(action);
}
