#pragma once

// The client-mutation route table: the 38 operations that change state on the service (or that
// the service wants tied to the client's identity), each with its generation-3 route, whether
// it is journaled before it is sent, the byte budget of its canonical parameters and its path.
// Also the persisted-authority set: mutations whose journaled request is sent with the
// authority stored in its record.

#include <QList>
#include <QString>

#include <optional>

enum class ClientMutationRoute { preAuth, session };
enum class ClientMutationEffect { effect, check };

QString clientMutationRouteText(ClientMutationRoute route); // "ClientMutationRoute.session"
QString clientMutationEffectText(ClientMutationEffect effect);

struct ClientMutationRouteSpec {
    QString action;
    ClientMutationRoute route = ClientMutationRoute::session;
    ClientMutationEffect effect = ClientMutationEffect::effect;
    qint64 bodyBudget = 32768;
    std::optional<QString> path;

    // The path when given; "/api/v3/client/cs/image" for "cs.send_image"; else the pre-auth or
    // session query route.
    QString routePath() const;
};

namespace ClientMutationRoutes {

// The rows in table order.
const QList<ClientMutationRouteSpec>& table();
const ClientMutationRouteSpec* find(const QString& action);
inline bool isClientMutationOp(const QString& action)
{
    return find(action) != nullptr;
}
bool usesPersistedAuthority(const QString& action);

} // namespace ClientMutationRoutes
