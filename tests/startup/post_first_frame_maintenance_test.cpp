#include "app/runtime/app_error.h"
#include "app/startup/post_first_frame_maintenance.h"
#include "app/startup/startup_tracer.h"
#include "tests/startup/quiet_tracer.h"
#include "tests/support/drive.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

class PostFirstFrameMaintenanceTest : public VirtualTimeTest {
protected:
    PostFirstFrameMaintenanceTest()
        : tracer(quietTracer(clock()))
    {
    }

    PostFirstFrameMaintenance make()
    {
        PostFirstFrameMaintenance::Steps s;
        s.prepareDesktopFrame = [this] {
            events << u"prepare"_s;
            return Future<void>::ready();
        };
        s.initDesktopWindow = [this] {
            events << u"window"_s;
            return windowError ? Future<void>::failed(windowError) : Future<void>::ready();
        };
        s.installIdlePolicies = [this] { events << u"idle"_s; };
        s.installMemoryTrim = [this] { events << u"trim"_s; };
        s.reportIssue = [this](const QString& code, const QString&, std::exception_ptr) {
            issues << code;
            return Future<void>::ready();
        };
        s.console = [](const QString&) {};
        return PostFirstFrameMaintenance(std::move(s), *tracer);
    }

    std::unique_ptr<StartupTracer> tracer;
    std::exception_ptr windowError;
    QStringList events;
    QStringList issues;
};

TEST_F(PostFirstFrameMaintenanceTest, TheWindowWaitsForThePrerequisitesThenTheIdlePoliciesAndTrimStart)
{
    PostFirstFrameMaintenance maintenance = make();
    Completer<void> prerequisites;
    maintenance.onFirstFrame(12, prerequisites.future());
    EXPECT_EQ(events, QStringList { u"prepare"_s });
    prerequisites.complete();
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(events, (QStringList { u"prepare"_s, u"window"_s, u"idle"_s, u"trim"_s }));
    EXPECT_TRUE(tracer->lines().first().endsWith(u"quellin.first_frame"_s));
    EXPECT_TRUE(tracer->lines().last().endsWith(u"memory_trim.ready"_s));
    EXPECT_TRUE(issues.isEmpty());
}

TEST_F(PostFirstFrameMaintenanceTest, FailedPrerequisitesAreReportedAndNoWindowIsMade)
{
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::failed(std::make_exception_ptr(AppError(u"x"_s, u"y"_s)))));
    EXPECT_EQ(issues, QStringList { u"startup_post_frame_prerequisite_failure"_s });
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(PostFirstFrameMaintenanceTest, AFailedWindowIsReportedAndTheRestStillStarts)
{
    windowError = std::make_exception_ptr(AppError(u"window"_s, u"no display"_s));
    PostFirstFrameMaintenance maintenance = make();
    drive(clock(), maintenance.run(Future<void>::ready()));
    EXPECT_EQ(issues, QStringList { u"startup_desktop_window_failure"_s });
    EXPECT_EQ(events, (QStringList { u"window"_s, u"idle"_s, u"trim"_s }));
}

} // namespace
