/*
 * Builds the process's single multi-path quality object on first use, from lambdas that look up
 * the core, the session cache and the API at each call. Its configuration comes through
 * mirelConfigFromCache, which reads both forms a cached subscription can take.
 */
#include "app/startup/mirel_entry_quality_wiring.h"

#include "app/api/tarn_v2_api.h"
#include "app/core/kiln_core_service.h"
#include "app/core/kiln_ffi_bindings.h"
#include "app/plans/account_subscription.h"
#include "app/runtime/spawn.h"
#include "app/storage/session_cache.h"

std::optional<QString> mirelConfigFromCache(const SessionCache& cache)
{
    const std::optional<SessionCache::SubscriptionInfo>& slot = cache.subscriptionInfo();
    if (!slot)
        return std::nullopt;
    // A null reply pointer counts as no configuration.
    if (const auto* reply = std::get_if<std::shared_ptr<Json>>(&*slot))
        return *reply ? MirelEntryQuality::configOfReply(**reply) : std::nullopt;
    // The pointer form of any_cast gives null for another type instead of throwing, so an
    // unfamiliar record ends as none.
    const auto* record = std::any_cast<AccountSubscription>(&std::get<std::any>(*slot));
    if (!record || !record->mirelConfig)
        return std::nullopt;
    const QString text = record->mirelConfig->trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

MirelEntryQuality& processMirelEntryQuality()
{
    static MirelEntryQuality quality(MirelEntryQuality::Neighbours {
        [] { return KilnCoreService::instance().connected(); },
        [] {
            // The exports are asked for only once the bindings are initialized.
            const KilnFfiBindings& core = KilnFfiBindings::instance();
            return core.isInitialized() && core.exports().hasMirel();
        },
        [](const QString& config) { return KilnFfiBindings::instance().mirelSubscribe(config); },
        [] { return KilnFfiBindings::instance().mirelStatus(); },
        [] { return mirelConfigFromCache(SessionCache::instance()); },
        [](Json samples) { return toFuture(TarnV2Api::instance().reportEntryProbe(std::move(samples))); },
    });
    return quality;
}
