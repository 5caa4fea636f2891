// The two-factor check of a debug-log session: what is sent and how the reply is read.

#include "app/presenters/tools/debug_two_factor_check.h"
#include "app/runtime/app_error.h"
#include "tests/support/await_task.h"
#include "tests/support/fake_query_client.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(DebugTwoFactorCheckTest, AWrongLengthCodeIsRefusedBeforeAnythingIsSent)
{
    FakeQueryClient query;
    for (const char* code : { "12345", "1234567", "   " }) {
        SCOPED_TRACE(code);
        EXPECT_THROW(awaitTaskReal(verifyDebugTwoFactor(query, QString::fromLatin1(code))), ArgumentError);
    }
    EXPECT_TRUE(query.calls.isEmpty());
}

TEST(DebugTwoFactorCheckTest, SendsTheTrimmedCodeAndReadsTheGrant)
{
    FakeQueryClient query;
    query.answers[QStringLiteral("airport.2fa_verify")]
        = Json { { "valid", true }, { "debug_token", "1900000000.ab.CD" }, { "expires_in", "600" }, { "remaining_tries", 4 } };
    const DebugTokenGrant grant = awaitTaskReal(verifyDebugTwoFactor(query, QStringLiteral(" 123456 ")));
    ASSERT_EQ(query.calls.size(), 1);
    EXPECT_EQ(query.calls[0].op, QStringLiteral("airport.2fa_verify"));
    EXPECT_EQ(query.calls[0].params, (Json { { "code", "123456" } }));
    EXPECT_TRUE(grant.valid);
    EXPECT_EQ(grant.debugToken, QStringLiteral("1900000000.ab.CD"));
    EXPECT_EQ(grant.lifetime, std::optional<Duration>(600s));
}

TEST(DebugTwoFactorCheckTest, ATokenThatIsNotATextFailsTheCall)
{
    FakeQueryClient query;
    query.answers[QStringLiteral("airport.2fa_verify")] = Json { { "valid", true }, { "debug_token", 1900000000 }, { "expires_in", 600 } };
    EXPECT_THROW(awaitTaskReal(verifyDebugTwoFactor(query, QStringLiteral("123456"))), AppError);
}

} // namespace
