/*
 * Passes the sign-in gate's bundle calls on to the process's fetcher and runtime, keeping no state
 * of its own. The account scope, cursor, loop and kill-switch retention go to the fetcher; the
 * client identity, recovery session key and session reset go to the runtime. Starting the loop is
 * the step with a choice in it: it happens at once when the core is initialised, and otherwise in
 * a spawned task that waits for the load.
 */
#include "app/startup/bundle_account_scope_wiring.h"

#include "app/bundles/bundle_account_scope.h"
#include "app/bundles/bundle_fetcher.h"
#include "app/bundles/bundle_runtime.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/runtime/spawn.h"

namespace {

// The loop needs the core's capability: a sign-in that comes before the core is loaded starts
// it once the load (shared with the start-up's own) has finished.
QCoro::Task<void> startOnceCoreLoaded(qint64 generation)
{
    const Future<bool> loading = KilnFfiBindings::instance().initialize();
    co_await loading;
    BundleFetcher& fetcher = BundleFetcher::instance();
    // The scope may have changed during the wait. A start whose generation is no longer current,
    // or whose scope is gone, is dropped, so it cannot act for a later binding.
    if (fetcher.generation() == generation && fetcher.hasBoundScope())
        fetcher.start(true);
}

class ProcessBundleAccountScope final : public BundleAccountScope {
public:
    void updateClientIdentity(const QString& airportId, const QString& accountHash, const QString& email) override
    {
        BundleRuntime::instance().updateClientIdentity(airportId, accountHash, email);
    }
    bool bindAccountScope(const QString& airportId, const QString& accountHash) override
    {
        // The fetcher takes the account hash first, the reverse of this port. Both are QString, so
        // the compiler would not notice a swap.
        return BundleFetcher::instance().bindAccountScope(accountHash, airportId);
    }
    bool hasBoundScope() const override { return BundleFetcher::instance().hasBoundScope(); }
    QCoro::Task<void> restoreCursor() override
    {
        auto restoring = BundleFetcher::instance().restoreCursor();
        co_await std::move(restoring);
    }
    void restoreSessionKey() override
    {
        spawn(BundleRuntime::instance().installRecoverySessionKey(), QStringLiteral("bundle recovery session key"));
    }
    void startFetcher() override
    {
        BundleFetcher& fetcher = BundleFetcher::instance();
        // In the waiting case the generation is read now, before the load, to give
        // startOnceCoreLoaded something to compare with afterwards.
        if (KilnFfiBindings::instance().isInitialized())
            fetcher.start(true);
        else
            spawn(startOnceCoreLoaded(fetcher.generation()), QStringLiteral("bundle fetch start"));
    }
    // The loop stops first, then the journal keeps only engaged kill switches.
    QCoro::Task<void> stopFetcher() override
    {
        BundleFetcher& fetcher = BundleFetcher::instance();
        fetcher.stop();
        auto retaining = fetcher.retainKillSwitchesOnLogout();
        co_await std::move(retaining);
    }
    void resetScope() override { BundleFetcher::instance().resetScope(); }
    QCoro::Task<void> resetSession() override
    {
        BundleRuntime::instance().resetSession();
        co_return;
    }
};

} // namespace

BundleAccountScope& processBundleAccountScope()
{
    static ProcessBundleAccountScope scope;
    return scope;
}
