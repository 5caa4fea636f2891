// The API client's view of the process's session cache.

#include "app/api/session_cache_access.h"
#include "app/storage/session_cache.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionCacheAccess, SpeaksForTheProcesssSessionCache)
{
    SessionCache& cache = SessionCache::instance();
    SessionCacheAccess& access = SessionCacheAccess::production();
    const int token = cache.invalidate();
    EXPECT_EQ(access.generation(), token);

    const Json user { { "id", "owner-1" }, { "email", "a@example.test" } };
    EXPECT_FALSE(access.putUserInfo(user, token - 1));
    // A token wider than the cache's own never matches, even where its low bits would.
    EXPECT_FALSE(access.putUserInfo(user, qint64(token) + (qint64(1) << 32)));
    EXPECT_EQ(cache.userInfo(), nullptr);
    EXPECT_TRUE(access.putUserInfo(user, token));
    ASSERT_NE(cache.userInfo(), nullptr);
    EXPECT_EQ(*cache.userInfo(), user);

    ASSERT_TRUE(cache.putCaps(Json { { "rule_subscriptions", true }, { "flag_text", "yes" } }, token));
    EXPECT_TRUE(access.capFlag(QStringLiteral("rule_subscriptions")));
    EXPECT_FALSE(access.capFlag(QStringLiteral("absent")));
    EXPECT_THROW(access.capFlag(QStringLiteral("flag_text")), SessionCacheTypeError);

    // After a logout the old session's writes are dropped.
    cache.invalidate();
    EXPECT_FALSE(access.putUserInfo(user, token));
}

} // namespace
