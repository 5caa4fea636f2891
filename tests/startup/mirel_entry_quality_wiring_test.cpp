// The multi-path configuration the connect hands the core, read from the session cache's
// subscription slot as the plan subscription or the decoded "user.sub" reply left it.

#include "app/plans/account_subscription.h"
#include "app/startup/mirel_entry_quality_wiring.h"
#include "app/storage/session_cache.h"

#include <gtest/gtest.h>

#include <any>

namespace {

std::optional<QString> configOfRecord(std::optional<QString> mirel)
{
    SessionCache cache;
    AccountSubscription record;
    record.mirelConfig = std::move(mirel);
    cache.putSubscriptionInfo(std::any(record));
    return mirelConfigFromCache(cache);
}

} // namespace

TEST(MirelConfigFromCache, AnAccountSubscriptionsTextTrimmed)
{
    EXPECT_EQ(configOfRecord(QStringLiteral("  {\"relays\":[]}\n")), QStringLiteral("{\"relays\":[]}"));
    EXPECT_EQ(configOfRecord(QStringLiteral("   ")), std::nullopt);
    EXPECT_EQ(configOfRecord(std::nullopt), std::nullopt);
}

TEST(MirelConfigFromCache, ADecodedReplyOrNothing)
{
    SessionCache cache;
    EXPECT_EQ(mirelConfigFromCache(cache), std::nullopt);
    cache.putSubscriptionInfo(std::make_shared<Json>(Json { { "mirel_config", Json { { "relays", Json::array() } } } }));
    EXPECT_EQ(mirelConfigFromCache(cache), QStringLiteral("{\"relays\":[]}"));
    cache.putSubscriptionInfo(std::any(QStringLiteral("something else")));
    EXPECT_EQ(mirelConfigFromCache(cache), std::nullopt);
}
