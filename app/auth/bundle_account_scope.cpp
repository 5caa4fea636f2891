/*
 * Supplies an inert account scope that holds no state. Binding is refused, no scope is ever
 * reported as bound, and the other operations do nothing, with the asynchronous ones completing
 * without waiting.
 */
#include "app/auth/bundle_account_scope.h"

namespace {

class UnbuiltBundleAccountScope final : public BundleAccountScope {
public:
    void updateClientIdentity(const QString&, const QString&, const QString&) override { }
    // Stays in step with hasBoundScope: a refused bind leaves nothing bound.
    bool bindAccountScope(const QString&, const QString&) override { return false; }
    bool hasBoundScope() const override { return false; }
    QCoro::Task<void> restoreCursor() override { co_return; }
    void restoreSessionKey() override { }
    void startFetcher() override { }
    QCoro::Task<void> stopFetcher() override { co_return; }
    void resetScope() override { }
    QCoro::Task<void> resetSession() override { co_return; }
};

} // namespace

BundleAccountScope& BundleAccountScope::unbuilt()
{
    static UnbuiltBundleAccountScope scope;
    return scope;
}
