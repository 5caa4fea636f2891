#include "app/api/api_errors.h"
#include "app/api/api_exception.h"
#include "app/api/session_cache_stale.h"
#include "app/plans/account_subscription.h"
#include "app/plans/tarn_v2_core_api.h"
#include "app/transport/encrypted_http_errors.h"
#include "tests/support/drive.h"
#include "tests/support/fake_query_client.h"
#include "tests/support/fake_session_cache.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

EncryptedHttpFlags verifiedFlags()
{
    EncryptedHttpFlags flags;
    flags.serverVerified = true;
    return flags;
}

struct NumericCase {
    const char* name;
    Json info;
    bool fails;
    qint64 planId, expiresAt, upload, download, total;
};

TEST(AccountSubscriptionTest, ReadsNumericFieldsStrictlyWithTheirAliases)
{
    const std::vector<NumericCase> cases {
        { "plain", { { "plan_id", 4 }, { "expires", 1700000000 }, { "upload", 10 }, { "download", 20 }, { "total", 300 } }, false, 4,
            1700000000, 10, 20, 300 },
        { "fraction dropped", { { "plan_id", 3.9 }, { "expires", 1.5 }, { "u", 7.99 } }, false, 3, 1, 7, 0, 0 },
        { "aliases", { { "expired_at", 99 }, { "u", 1 }, { "d", 2 }, { "transfer_enable", 3 } }, false, 0, 99, 1, 2, 3 },
        { "expires null falls back", { { "expires", nullptr }, { "expired_at", 55 } }, false, 0, 55, 0, 0, 0 },
        { "first alias wins", { { "upload", 5 }, { "u", 9 }, { "total", 8 }, { "transfer_enable", 1 } }, false, 0, 0, 5, 0, 8 },
        { "all absent", Json::object(), false, 0, 0, 0, 0, 0 },
        { "plan id as text", { { "plan_id", "3" } }, true, 0, 0, 0, 0, 0 },
        { "expires as text", { { "expires", "1700000000" } }, true, 0, 0, 0, 0, 0 },
        { "upload as bool", { { "upload", true } }, true, 0, 0, 0, 0, 0 },
        { "alias as list", { { "transfer_enable", Json::array() } }, true, 0, 0, 0, 0, 0 },
    };
    for (const NumericCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fails) {
            EXPECT_THROW(AccountSubscription::fromInfo(c.info), ApiFormatError);
            continue;
        }
        const AccountSubscription s = AccountSubscription::fromInfo(c.info);
        EXPECT_EQ(s.planId, c.planId);
        EXPECT_EQ(s.expiresAt, c.expiresAt);
        EXPECT_EQ(s.upload, c.upload);
        EXPECT_EQ(s.download, c.download);
        EXPECT_EQ(s.total, c.total);
    }
}

TEST(AccountSubscriptionTest, ReadsEmailAndPlanName)
{
    const AccountSubscription named = AccountSubscription::fromInfo({ { "email", "a@b.c" }, { "plan", "Gold" }, { "plan_name", "x" } });
    EXPECT_EQ(named.email, QStringLiteral("a@b.c"));
    EXPECT_EQ(named.planName, QStringLiteral("Gold"));
    const AccountSubscription fallback = AccountSubscription::fromInfo({ { "plan_name", 12 } });
    EXPECT_EQ(fallback.email, QString());
    EXPECT_EQ(fallback.planName, QStringLiteral("12"));
    EXPECT_FALSE(AccountSubscription::fromInfo(Json::object()).planName.has_value());
}

struct MetadataCase {
    const char* name;
    Json reply;
    std::optional<QString> mirel, h2, tls;
    std::optional<qint64> generation;
};

TEST(AccountSubscriptionTest, ReadsTheAttachedValues)
{
    const auto text = [](const char* s) { return std::optional<QString>(QString::fromUtf8(s)); };
    const std::vector<MetadataCase> cases {
        { "generation -1", { { "entitlement_generation", -1 } }, {}, {}, {}, {} },
        { "generation 2.5", { { "entitlement_generation", 2.5 } }, {}, {}, {}, {} },
        { "generation text", { { "entitlement_generation", "7" } }, {}, {}, {}, {} },
        { "generation 0", { { "entitlement_generation", 0 } }, {}, {}, {}, 0 },
        { "generation 7", { { "entitlement_generation", 7 } }, {}, {}, {}, 7 },
        { "mirel text trimmed", { { "mirel", "  {\"a\":1} " } }, text("{\"a\":1}"), {}, {}, {} },
        { "mirel alias, empty map encoded", { { "mirel_config", Json::object() } }, text("{}"), {}, {}, {} },
        { "mirel last alias", { { "mirel_config_json", Json::array({ 1 }) } }, text("[1]"), {}, {}, {} },
        { "mirel blank text", { { "mirel", "  " }, { "mirel_config", "x" } }, {}, {}, {}, {} },
        { "h2 braces text", { { "h2_profiles", " {} " } }, {}, {}, {}, {} },
        { "h2 empty map", { { "h2_profiles", Json::object() } }, {}, {}, {}, {} },
        { "h2 list", { { "h2_profiles", Json::array({ "chrome" }) } }, {}, text("[\"chrome\"]"), {}, {} },
        { "h2 camel alias", { { "h2Profiles", Json { { "p", 1 } } } }, {}, text("{\"p\":1}"), {}, {} },
        { "tls text", { { "tls_clienthello_specs", " hello " } }, {}, {}, text("hello"), {} },
        { "tls camel alias empty", { { "tlsClientHelloSpecs", "{}" } }, {}, {}, {}, {} },
    };
    for (const MetadataCase& c : cases) {
        SCOPED_TRACE(c.name);
        const AccountSubscription::Metadata m = AccountSubscription::readMetadata(c.reply);
        EXPECT_EQ(m.mirelConfig, c.mirel);
        EXPECT_EQ(m.h2Profiles, c.h2);
        EXPECT_EQ(m.tlsClientHelloSpecs, c.tls);
        EXPECT_EQ(m.entitlementGeneration, c.generation);
    }
}

TEST(AccountSubscriptionTest, IsActiveUntilItsExactExpirySecond)
{
    AccountSubscription s;
    s.expiresAt = 0;
    EXPECT_TRUE(s.isActive(std::numeric_limits<qint64>::max() / 2));
    s.expiresAt = 1000;
    EXPECT_TRUE(s.isActive(999999));
    EXPECT_FALSE(s.isActive(1000000));
    EXPECT_FALSE(s.isActive(1000001));
}

TEST(AccountSubscriptionTest, ExpiredAndExhaustedStates)
{
    const qint64 now = 2000000;
    AccountSubscription s;
    s.expiresAt = 1000; // ended
    EXPECT_FALSE(s.isExpired(now)) << "an account without a plan is never expired";
    s.planId = 2;
    EXPECT_TRUE(s.isExpired(now));
    s.total = 0;
    s.upload = 1LL << 40;
    EXPECT_FALSE(s.isQuotaExhausted()) << "no allowance known";
    s.total = 100;
    s.upload = 60;
    s.download = 39;
    EXPECT_FALSE(s.isQuotaExhausted());
    s.download = 40;
    EXPECT_TRUE(s.isQuotaExhausted());
    EXPECT_EQ(s.accessRefusal(now), SubscriptionAccessReason::expired) << "expired wins";
    s.expiresAt = 0;
    EXPECT_EQ(s.accessRefusal(now), SubscriptionAccessReason::quotaExceeded);
    s.total = 1000;
    EXPECT_EQ(s.accessRefusal(now), std::nullopt);
}

class TarnV2CoreApiTest : public VirtualTimeTest {
protected:
    TarnV2CoreApiTest()
    {
        TarnV2Api::Dependencies apiDeps;
        apiDeps.query = &query;
        apiDeps.sessions = &sessions;
        facade = std::make_unique<TarnV2Api>(apiDeps);
        TarnV2CoreApi::Dependencies deps;
        deps.api = facade.get();
        deps.query = &query;
        deps.sessions = &sessions;
        deps.putCaps = [this](const Json& caps, qint64 generation) {
            if (generation != sessions.currentGeneration)
                return false;
            storedCaps = caps;
            return true;
        };
        deps.consolePrint = [this](const QString& line) { printed.append(line); };
        api = std::make_unique<TarnV2CoreApi>(deps);
    }

    FakeQueryClient query;
    FakeSessionCache sessions;
    std::unique_ptr<TarnV2Api> facade;
    std::unique_ptr<TarnV2CoreApi> api;
    std::optional<Json> storedCaps;
    QStringList printed;
};

TEST_F(TarnV2CoreApiTest, LoadsTheRecordFromBothOperations)
{
    query.answers[QStringLiteral("user.info")] = Json { { "plan_id", 5 }, { "email", "u@x" }, { "transfer_enable", 1024 } };
    query.answers[QStringLiteral("user.sub")] = Json { { "entitlement_generation", 4 }, { "h2_profiles", "p" } };
    const AccountSubscription s = drive(clock(), api->getSubscription());
    EXPECT_EQ(s.planId, 5) << "a reply without \"u\" is the info map itself";
    EXPECT_EQ(s.total, 1024);
    EXPECT_EQ(s.email, QStringLiteral("u@x"));
    EXPECT_EQ(s.entitlementGeneration, 4);
    EXPECT_EQ(s.h2Profiles, QStringLiteral("p"));
    EXPECT_TRUE(printed.isEmpty());
}

TEST_F(TarnV2CoreApiTest, FailingUserSubOnlyLeavesTheAttachedValuesOut)
{
    query.answers[QStringLiteral("user.info")] = Json { { "u", Json { { "plan_id", 2 }, { "expires", 10 } } } };
    query.failures[QStringLiteral("user.sub")] = std::make_exception_ptr(EncryptedHttpException(QStringLiteral("down"), 500));
    const AccountSubscription s = drive(clock(), api->getSubscription());
    EXPECT_EQ(s.planId, 2);
    EXPECT_EQ(s.expiresAt, 10);
    EXPECT_FALSE(s.entitlementGeneration || s.mirelConfig || s.h2Profiles || s.tlsClientHelloSpecs);
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed[0].startsWith(QStringLiteral("[TarnV2CoreApi] Optional subscription metadata fetch failed: ")));
}

TEST_F(TarnV2CoreApiTest, UserInfoFailuresFailTheCall)
{
    query.failures[QStringLiteral("user.info")]
        = std::make_exception_ptr(EncryptedHttpException(QStringLiteral("refused"), 4010, verifiedFlags()));
    try {
        drive(clock(), api->getSubscription());
        ADD_FAILURE() << "no failure";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.serviceCode(), 4010);
    }
    query.failures.clear();
    query.answers[QStringLiteral("user.info")] = Json { { "plan_id", "3" } };
    EXPECT_THROW(drive(clock(), api->getSubscription()), ApiFormatError);
}

TEST_F(TarnV2CoreApiTest, SessionChangeDuringUserInfoIsStale)
{
    query.held.insert(QStringLiteral("user.info"));
    Future<AccountSubscription> load = toFuture(api->getSubscription());
    sessions.invalidate();
    query.release(QStringLiteral("user.info"), Json { { "plan_id", 1 } });
    ASSERT_TRUE(driveUntilReady(clock(), load));
    EXPECT_THROW(load.result(), SessionCacheStale);
}

TEST_F(TarnV2CoreApiTest, PlanListNormalisesItemsAndRefusesNonObjects)
{
    query.answers[QStringLiteral("plan.list")] = Json { { "items", Json::array({ Json { { "id", 1 }, { "month", 1000 } } }) } };
    const Json items = drive(clock(), api->planList());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["month_price"], 1000);
    query.answers[QStringLiteral("plan.list")] = Json { { "items", "none" } };
    EXPECT_EQ(drive(clock(), api->planList()), Json::array());
    query.answers[QStringLiteral("plan.list")] = Json { { "items", Json::array({ Json::object(), 3 }) } };
    EXPECT_THROW(drive(clock(), api->planList()), ApiFormatError);
}

TEST_F(TarnV2CoreApiTest, CapabilitiesAreStoredForTheGenerationReadBeforeTheRequest)
{
    query.answers[QStringLiteral("system.caps")] = Json { { "other", 1 } };
    EXPECT_EQ(drive(clock(), api->fetchSystemCapabilities()), Json::object()) << "no \"caps\" gives an empty map";
    EXPECT_EQ(storedCaps, Json::object());

    query.held.insert(QStringLiteral("system.caps"));
    Future<Json> caps = toFuture(api->fetchSystemCapabilities());
    sessions.invalidate();
    query.release(QStringLiteral("system.caps"), Json { { "caps", Json { { "x", true } } } });
    ASSERT_TRUE(driveUntilReady(clock(), caps));
    EXPECT_THROW(caps.result(), SessionCacheStale);
}

TEST_F(TarnV2CoreApiTest, WatchPollRefusesBadCursorOrWaitBeforeSending)
{
    for (const auto& [after, wait] : std::vector<std::pair<qint64, qint64>> { { -1, 12000 }, { 0, -1 }, { 0, 15001 } }) {
        try {
            drive(clock(), api->watchEntitlement(after, wait));
            ADD_FAILURE() << after << " " << wait;
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Invalid entitlement watch cursor or wait"));
        }
    }
    EXPECT_EQ(query.count("user.entitlement.watch"), 0);
    drive(clock(), api->watchEntitlement(3, 15000));
    ASSERT_EQ(query.count("user.entitlement.watch"), 1);
    EXPECT_EQ(query.calls.back().params, (Json { { "after_generation", 3 }, { "wait_ms", 15000 } }));
}

} // namespace
