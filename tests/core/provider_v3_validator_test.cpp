// The core's validator of generation-3 replies, the guard before such a query, and the
// client capability headers found out through it.

#include "tests/core/core_test_support.h"
#include "tests/support/app_log_capture.h"

#include "app/api/api_errors.h"
#include "app/core/core_errors.h"
#include "app/core/provider_v3_response_validator.h"

#include <gtest/gtest.h>

namespace {

class ProviderV3ValidatorTest : public ::testing::Test {
protected:
    CoreInstall core;
    AppLogCapture log;
};

QString reason(const Json& decision)
{
    return toQString(decision.value("reason_code", std::string()));
}

TEST_F(ProviderV3ValidatorTest, InputsOutOfBoundsAreRefusedWithoutAskingTheCore)
{
    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    core.script({ { "exports",
        { { "zyn_provider_v3_validate_response_v1", { { "reply", { { "decision", "accept" }, { "reason_code", "scripted" } } } } } } } });
    const QString body = QStringLiteral("{\"v\":2}");
    EXPECT_EQ(reason(ProviderV3ResponseValidator::validate(*bindings, QString(65, QLatin1Char('o')), false, 200, body)),
        QStringLiteral("provider_v3_response_input_invalid"));
    EXPECT_EQ(reason(ProviderV3ResponseValidator::validate(*bindings, QString(64, QLatin1Char('o')), false, 200, body)),
        QStringLiteral("scripted"));
    EXPECT_EQ(reason(ProviderV3ResponseValidator::validate(*bindings, QString(), false, 200, body)),
        QStringLiteral("provider_v3_response_input_invalid"));

    // One byte over each operation's limit.
    struct Case {
        const char* operation;
        qsizetype limit;
    } cases[] = { { "user.info", 65536 }, { "notice.list", 1048576 }, { "cs.history", 4194304 }, { "entry.pool", 262144 },
        { "user.sub", 4194304 }, { "user.fork_default_rule_group", 4194304 }, { "user.bundle_runtime_fetch", 5242880 } };
    for (const Case& c : cases) {
        const QString op = QString::fromLatin1(c.operation);
        EXPECT_EQ(reason(ProviderV3ResponseValidator::validate(*bindings, op, true, 200, QString(c.limit, QLatin1Char('x')))),
            QStringLiteral("scripted"))
            << c.operation;
        EXPECT_EQ(reason(ProviderV3ResponseValidator::validate(*bindings, op, true, 200, QString(c.limit + 1, QLatin1Char('x')))),
            QStringLiteral("provider_v3_response_input_invalid"))
            << c.operation;
    }
    // A two-byte character counts twice against the limit.
    EXPECT_EQ(
        reason(ProviderV3ResponseValidator::validate(*bindings, QStringLiteral("user.info"), true, 200, QString(32769, QChar(0x00E9)))),
        QStringLiteral("provider_v3_response_input_invalid"));

    core.script({ { "exports", { { "zyn_provider_v3_validate_response_v1", { { "reply", "not json" } } } } } });
    EXPECT_EQ(reason(ProviderV3ResponseValidator::validate(*bindings, QStringLiteral("notice.list"), true, 200, body)),
        QStringLiteral("provider_v3_validator_response_invalid"));
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] validateProviderV3Response parse error: ")));

    auto unloaded = core.bindings({});
    EXPECT_THROW(ProviderV3ResponseValidator::validate(*unloaded, QStringLiteral("notice.list"), true, 200, body), CoreStateError);
}

TEST_F(ProviderV3ValidatorTest, TheGuardLoadsTheCoreAndNeedsItsValidator)
{
    const QString path = core.install(QStringLiteral(ZYNCORE_PATH));
    auto bindings = core.bindings({ CoreInstall::digestOf(path) });
    Future<void> guard = ProviderV3ResponseValidator::ensureAvailable(*bindings);
    ASSERT_TRUE(waitUntilReady(guard));
    EXPECT_FALSE(guard.hasError());
    EXPECT_TRUE(bindings->isInitialized());

    auto absent = core.bindings({});
    Future<void> refused = ProviderV3ResponseValidator::ensureAvailable(*absent);
    ASSERT_TRUE(waitUntilReady(refused));
    try {
        refused.result();
        ADD_FAILURE() << "the guard passed without a core";
    } catch (const ProviderV3ContractIncompatibility& e) {
        EXPECT_EQ(e.reasonCode(), QStringLiteral("provider_v3_response_validator_unavailable"));
    }
}

TEST_F(ProviderV3ValidatorTest, CapabilityHeadersComeFromTheSamplesTheValidatorAccepts)
{
    auto unloaded = core.bindings({});
    EXPECT_TRUE(ProviderV3ResponseValidator::clientCapabilityHeaders(*unloaded).isEmpty());

    auto bindings = core.loaded();
    ASSERT_TRUE(bindings);
    const QMap<QString, QString> headers = ProviderV3ResponseValidator::clientCapabilityHeaders(*bindings);
    EXPECT_EQ(headers.value(QStringLiteral("X-Client-Operation-Receipt")), QStringLiteral("completed-v1"));
    EXPECT_EQ(headers.value(QStringLiteral("X-Client-Entitlement-Generation")), QStringLiteral("1"));

    // Computed once per bindings object: a core that changes its mind is not asked again.
    core.script({ { "exports",
        { { "zyn_provider_v3_validate_response_v1", { { "reply", { { "decision", "reject" }, { "reason_code", "no" } } } } } } } });
    EXPECT_EQ(ProviderV3ResponseValidator::clientCapabilityHeaders(*bindings), headers);
}

TEST_F(ProviderV3ValidatorTest, ACoreWithoutTheValidatorRefusesGenerationThree)
{
    const QString path = core.install(QStringLiteral(ZYNCORE_NO_VALIDATOR_PATH));
    auto bindings = core.bindings({ CoreInstall::digestOf(path) });
    Future<void> guard = ProviderV3ResponseValidator::ensureAvailable(*bindings);
    ASSERT_TRUE(waitUntilReady(guard));
    EXPECT_THROW(guard.result(), ProviderV3ContractIncompatibility);
    EXPECT_TRUE(bindings->isInitialized());
    EXPECT_TRUE(log.contains(QStringLiteral("[ZynCore] Provider V3 response validator not exported")));
    EXPECT_TRUE(log.contains(QStringLiteral("response_validator_exported=false selector_exported=true mutation_selector_exported=true)")));
    EXPECT_EQ(reason(ProviderV3ResponseValidator::validate(*bindings, QStringLiteral("notice.list"), true, 200, QStringLiteral("{}"))),
        QStringLiteral("provider_v3_response_validator_unavailable"));
    EXPECT_TRUE(ProviderV3ResponseValidator::clientCapabilityHeaders(*bindings).isEmpty());
}

} // namespace
