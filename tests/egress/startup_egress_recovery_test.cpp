#include "app/egress/startup_egress_recovery.h"
#include "app/runtime/app_error.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

enum class Answer { restored, unresolved, failedFuture, thrown };

class ScriptedRecovery final : public StartupEgressRecovery {
public:
    Future<bool> runStartupEgressRecovery(NodeList nodes) override
    {
        ++runs;
        listed = nodes().isReady();
        switch (answer) {
        case Answer::restored:
            return Future<bool>::ready(true);
        case Answer::unresolved:
            return Future<bool>::ready(false);
        case Answer::failedFuture:
            return Future<bool>::failed(std::make_exception_ptr(AppError(QStringLiteral("test"), QStringLiteral("journal unreadable"))));
        case Answer::thrown:
            break;
        }
        throw AppError(QStringLiteral("test"), QStringLiteral("recovery threw"));
    }
    Answer answer = Answer::restored;
    int runs = 0;
    bool listed = false;
};

class StartupEgressRecoveryTest : public VirtualTimeTest { };

TEST_F(StartupEgressRecoveryTest, TheStartUpRecoveryNeverFailsTheSignInWhateverItAnswers)
{
    const Answer answers[] = { Answer::restored, Answer::unresolved, Answer::failedFuture, Answer::thrown };
    for (const Answer answer : answers) {
        SCOPED_TRACE(static_cast<int>(answer));
        ScriptedRecovery recovery;
        recovery.answer = answer;
        const Future<void> done = recovery.recoverAtStartup([] { return Future<QList<ServerNode>>::ready({}); });
        advance(Duration(0));
        ASSERT_TRUE(done.isReady());
        EXPECT_FALSE(done.hasError());
        EXPECT_EQ(recovery.runs, 1);
        EXPECT_TRUE(recovery.listed);
    }
}

} // namespace
