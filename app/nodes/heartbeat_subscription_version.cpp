/*
 * Passes the version straight on to the node subscription service's shared instance.
 */
#include "app/identity/heartbeat_subscription_version.h"

#include "app/nodes/node_subscription_service.h"

void recordHeartbeatSubscriptionVersion(const QString& version)
{
    NodeSubscriptionService::instance().recordSubscriptionVersion(version);
}
