#pragma once

// A transactional egress that never owes a recovery, for tests whose client runs without one.

#include "app/egress/startup_egress_recovery.h"

class UnbuiltStartupEgressRecovery final : public StartupEgressRecovery {
public:
    Future<bool> runStartupEgressRecovery(NodeList) override { return Future<bool>::ready(true); }
};
