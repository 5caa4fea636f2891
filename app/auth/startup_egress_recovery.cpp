#include "app/auth/startup_egress_recovery.h"

namespace {

class UnbuiltStartupEgressRecovery final : public StartupEgressRecovery {
public:
    Future<bool> runStartupEgressRecovery(NodeList) override { return Future<bool>::ready(true); }
};

} // namespace

StartupEgressRecovery& StartupEgressRecovery::unbuilt()
{
    static UnbuiltStartupEgressRecovery recovery;
    return recovery;
}
