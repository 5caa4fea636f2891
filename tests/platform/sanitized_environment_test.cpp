// The environment child programs start with: the process's own, the caller's extras over it,
// and never the core daemon's signing secret.

#include "app/platform/sanitized_environment.h"

#include <gtest/gtest.h>

namespace {

class SanitizedEnvironment : public testing::Test {
protected:
    void SetUp() override
    {
        qputenv("TARNWELL_CORED_HMAC_SECRET", "s3cret");
        qputenv("VELMORA_ENV_KEPT", "kept");
        qputenv("VELMORA_ENV_REPLACED", "old");
    }
    void TearDown() override
    {
        qunsetenv("TARNWELL_CORED_HMAC_SECRET");
        qunsetenv("VELMORA_ENV_KEPT");
        qunsetenv("VELMORA_ENV_REPLACED");
    }
};

TEST_F(SanitizedEnvironment, KeepsTheProcessesVariablesWithoutTheSecret)
{
    const QProcessEnvironment env = sanitizedEnvironment();
    EXPECT_FALSE(env.contains(QStringLiteral("TARNWELL_CORED_HMAC_SECRET")));
    EXPECT_EQ(env.value(QStringLiteral("VELMORA_ENV_KEPT")), QStringLiteral("kept"));
    EXPECT_EQ(env.value(QStringLiteral("PATH")), qEnvironmentVariable("PATH"));
    // The process itself keeps it: only children lose it.
    EXPECT_EQ(qgetenv("TARNWELL_CORED_HMAC_SECRET"), QByteArray("s3cret"));
}

TEST_F(SanitizedEnvironment, ExtrasReplaceAndAddButCannotBringTheSecretBack)
{
    const QProcessEnvironment env = sanitizedEnvironment({ { QStringLiteral("VELMORA_ENV_REPLACED"), QStringLiteral("new") },
        { QStringLiteral("LC_ALL"), QStringLiteral("C") }, { QStringLiteral("TARNWELL_CORED_HMAC_SECRET"), QStringLiteral("x") } });
    EXPECT_EQ(env.value(QStringLiteral("VELMORA_ENV_REPLACED")), QStringLiteral("new"));
    EXPECT_EQ(env.value(QStringLiteral("LC_ALL")), QStringLiteral("C"));
    EXPECT_EQ(env.value(QStringLiteral("VELMORA_ENV_KEPT")), QStringLiteral("kept"));
    EXPECT_FALSE(env.contains(QStringLiteral("TARNWELL_CORED_HMAC_SECRET")));

    qunsetenv("TARNWELL_CORED_HMAC_SECRET");
    EXPECT_FALSE(sanitizedEnvironment({ { QStringLiteral("TARNWELL_CORED_HMAC_SECRET"), QStringLiteral("x") } })
                     .contains(QStringLiteral("TARNWELL_CORED_HMAC_SECRET")))
        << "an extra alone is dropped too";
}

} // namespace
