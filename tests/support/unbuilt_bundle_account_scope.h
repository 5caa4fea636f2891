#pragma once

// Config bundles that bind no account scope and hold no session, for tests whose client runs
// without them.

#include "app/bundles/bundle_account_scope.h"

class UnbuiltBundleAccountScope final : public BundleAccountScope {
public:
    void updateClientIdentity(const QString&, const QString&, const QString&) override { }
    bool bindAccountScope(const QString&, const QString&) override { return false; }
    bool hasBoundScope() const override { return false; }
    QCoro::Task<void> restoreCursor() override { co_return; }
    void restoreSessionKey() override { }
    void startFetcher() override { }
    QCoro::Task<void> stopFetcher() override { co_return; }
    void resetScope() override { }
    QCoro::Task<void> resetSession() override { co_return; }
};
