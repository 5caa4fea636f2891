// The home before the authentication gate: a failed security initialisation is handed to the
// next screen (the gate shows its issue with every action it offers); without one the view
// shows its own issue screen.

#include "app/startup/crash_record_sink.h"
#include "app/startup/screens/startup_issue_screen.h"
#include "app/startup/startup_tracer.h"
#include "app/startup/widgets/startup_gate_view.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

class StartupGateViewTest : public VirtualTimeTest {
protected:
    // The base fixture is built before tracer, so clock() is ready when the initialiser takes its
    // address. The other callbacks discard their input, since the tests look at the tracer's state
    // and not at what it emits.
    StartupGateViewTest()
        : tracer([this] {
            StartupTracer::Neighbours n;
            n.clock = &clock();
            n.recordCrash = [](const CrashRecordRequest&) { return Future<void>::ready(); };
            n.breadcrumb = [](const QString&) {};
            n.log = [](const QString&) {};
            return n;
        }())
    {
    }
    // A start whose future is already complete with a failure, so no waiting has to be simulated.
    StartupGateView::Start failing()
    {
        return
            [] { return Future<SecurityInitResult>::ready(SecurityInitResult::failure(QStringLiteral("identity storage reload failed"))); };
    }

    // Passed to the views under test, which are locals of a test body and so are destroyed before
    // it.
    StartupTracer tracer;
};

TEST_F(StartupGateViewTest, AFailedRunIsHandedToTheNextScreen)
{
    int built = 0;
    StartupGateView view(
        Future<void>::ready(), failing(),
        [&built](QWidget* parent) {
            ++built;
            auto* next = new QWidget(parent);
            next->setObjectName(QStringLiteral("auth_gate"));
            return next;
        },
        tracer);
    // A zero advance lets the view's pending work run without moving the virtual time.
    advance(Duration(0));
    EXPECT_EQ(built, 1);
    ASSERT_NE(view.current(), nullptr);
    EXPECT_EQ(view.current()->objectName(), QStringLiteral("auth_gate"));
    EXPECT_EQ(view.issueScreen(), nullptr);
}

TEST_F(StartupGateViewTest, WithoutANextScreenAFailedRunShowsTheIssueScreenWithRetry)
{
    // The empty factory leaves no screen to hand the failure to, so the view falls back to its own
    // and has to supply the retry action itself.
    StartupGateView view(Future<void>::ready(), failing(), {}, tracer);
    advance(Duration(0));
    ASSERT_NE(view.issueScreen(), nullptr);
    EXPECT_EQ(view.current(), view.issueScreen());
    EXPECT_TRUE(static_cast<bool>(view.issueScreen()->inputs().onRetry));
}

TEST_F(StartupGateViewTest, ASuccessfulRunLeavesTheCompletionOfTheStartToTheNextScreen)
{
    // The start is opened before the view runs, so the phase and the completion state checked
    // below belong to this start.
    tracer.begin();
    int built = 0;
    StartupGateView view(
        Future<void>::ready(), [] { return Future<SecurityInitResult>::ready(SecurityInitResult::ok()); },
        [&built](QWidget* parent) {
            ++built;
            return new QWidget(parent);
        },
        tracer);
    advance(Duration(0));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(tracer.currentPhase(), QStringLiteral("security.initialize.success"));
    // Whether the user is signed in is not known yet.
    EXPECT_FALSE(tracer.isCompleted());
}

} // namespace
