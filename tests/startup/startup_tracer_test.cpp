#include "app/log/startup_mark.h"
#include "app/runtime/app_error.h"
#include "app/startup/startup_issue_report.h"
#include "app/startup/startup_tracer.h"
#include "tests/support/fixtures.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace Qt::StringLiterals;

namespace {

class StartupTracerTest : public VirtualTimeTest {
protected:
    StartupTracer make()
    {
        StartupTracer::Neighbours n;
        n.clock = &clock();
        n.recordCrash = [this](const CrashRecordRequest& request) {
            records.push_back(request);
            if (hangRecords)
                return hung.future();
            return Future<void>::ready();
        };
        n.breadcrumb = [this](const QString& message) { breadcrumbs << message; };
        n.log = [this](const QString& line) { logLines << line; };
        return StartupTracer(std::move(n));
    }

    std::vector<CrashRecordRequest> records;
    QStringList breadcrumbs;
    QStringList logLines;
    bool hangRecords = false;
    Completer<void> hung;
};

TEST_F(StartupTracerTest, LinesCarryPaddedMillisecondsThePhaseAndADetailOnlyWhenItHasText)
{
    StartupTracer tracer = make();
    tracer.begin();
    advance(std::chrono::milliseconds(42));
    tracer.mark(u"main.enter"_s);
    tracer.mark(u"settings.init.ready"_s, QString());
    tracer.complete(u"startup.unauthenticated"_s);
    advance(std::chrono::milliseconds(123456 - 42));
    tracer.mark(u"startup.prerequisite.slow"_s, u"stage=settings threshold_ms=20000"_s);
    EXPECT_EQ(tracer.lines(),
        (QStringList { u"00000 ms | startup.begin"_s, u"00042 ms | main.enter"_s, u"00042 ms | settings.init.ready"_s,
            u"00042 ms | startup.unauthenticated"_s, u"123456 ms | startup.prerequisite.slow | stage=settings threshold_ms=20000"_s }));
    EXPECT_EQ(breadcrumbs.first(), u"startup:startup.begin"_s);
    EXPECT_EQ(logLines.at(1), u"[Startup] 00042 ms | main.enter"_s);
    EXPECT_EQ(tracer.currentPhase(), u"startup.prerequisite.slow"_s);
}

TEST_F(StartupTracerTest, AMarkBeforeBeginStartsTheStopwatch)
{
    StartupTracer tracer = make();
    advance(std::chrono::seconds(5));
    tracer.mark(u"auth_gate.init_state"_s);
    advance(std::chrono::milliseconds(7));
    tracer.mark(u"next"_s);
    EXPECT_EQ(tracer.lines(), (QStringList { u"00000 ms | auth_gate.init_state"_s, u"00007 ms | next"_s }));
    // A later begin does not reset it.
    advance(std::chrono::milliseconds(5));
    tracer.begin();
    EXPECT_EQ(tracer.lines().last(), u"00012 ms | startup.begin"_s);
}

TEST_F(StartupTracerTest, TheTimelineKeepsTheLast120Lines)
{
    StartupTracer tracer = make();
    for (int i = 0; i < 130; ++i)
        tracer.mark(u"phase.%1"_s.arg(i));
    ASSERT_EQ(tracer.lines().size(), 120);
    EXPECT_EQ(tracer.lines().first(), u"00000 ms | phase.10"_s);
    EXPECT_EQ(tracer.lines().last(), u"00000 ms | phase.129"_s);
}

TEST_F(StartupTracerTest, TimelineTextStopsBeforeTheLineThatWouldPass2048Characters)
{
    StartupTracer tracer = make();
    EXPECT_EQ(tracer.timelineText(), QString());
    // "00000 ms | " is 11 characters; 19 more make 30.
    for (int i = 0; i < 120; ++i)
        tracer.mark(u"p.%1"_s.arg(i, 3, 10, QLatin1Char('0')) + QString(14, QLatin1Char('x')));
    ASSERT_EQ(tracer.lines().first().size(), 30);
    const QString text = tracer.timelineText();
    EXPECT_EQ(text.size(), 2046);
    EXPECT_EQ(text.count(QLatin1Char('\n')), 66);
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    EXPECT_TRUE(text.startsWith(u"00000 ms | p.000"_s));
}

TEST_F(StartupTracerTest, CompleteAndBeginActOnce)
{
    StartupTracer tracer = make();
    tracer.begin();
    tracer.begin();
    tracer.complete(u"startup.authenticated"_s);
    tracer.complete(u"startup.unauthenticated"_s);
    EXPECT_EQ(tracer.lines(), (QStringList { u"00000 ms | startup.begin"_s, u"00000 ms | startup.authenticated"_s }));
    advance(std::chrono::seconds(60));
    EXPECT_TRUE(records.empty());
}

TEST_F(StartupTracerTest, ACompletionJustBeforeTheWatchdogReportsNothing)
{
    StartupTracer tracer = make();
    tracer.begin();
    advance(std::chrono::milliseconds(24900));
    tracer.complete(u"startup.unauthenticated"_s);
    advance(std::chrono::seconds(30));
    EXPECT_TRUE(records.empty());
}

TEST_F(StartupTracerTest, AStartThatNeverCompletesIsReportedOnceAt25Seconds)
{
    StartupTracer tracer = make();
    tracer.begin();
    tracer.mark(u"settings.init.start"_s);
    advance(std::chrono::milliseconds(24999));
    EXPECT_TRUE(records.empty());
    advance(std::chrono::milliseconds(1));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].crashType, u"startup_timeout"_s);
    EXPECT_EQ(records[0].message, u"Startup did not complete before watchdog timeout"_s);
    EXPECT_EQ(records[0].extra["current_stage"], "settings.init.start");
    EXPECT_EQ(records[0].extra["elapsed_ms"], 25000);
    EXPECT_EQ(records[0].extra["startup_completed"], false);
    // Any later time-out report, from anyone, is ignored.
    const Future<void> again = tracer.reportIssue(u"Startup did not complete before watchdog timeout"_s, u"startup_timeout"_s);
    EXPECT_TRUE(again.isReady());
    advance(std::chrono::minutes(5));
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(StartupTracerTest, AReportCarriesTheTimelineTheErrorAndEndsWithTheUploadSuppressedMark)
{
    StartupTracer tracer = make();
    tracer.begin();
    tracer.mark(u"settings.init.start"_s);
    const Json extra = { { "launch_id", "L1" } };
    const auto error = std::make_exception_ptr(AppError(u"prefs"_s, u"disk full"_s));
    const Future<void> done
        = tracer.reportIssue(u"SettingsService.init failed"_s, u"startup_settings_init_failure"_s, extra, error, u"stack"_s);
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    ASSERT_EQ(records.size(), 1u);
    const CrashRecordRequest& r = records[0];
    EXPECT_EQ(r.crashType, u"startup_settings_init_failure"_s);
    EXPECT_EQ(r.message, u"SettingsService.init failed | error=prefs: disk full"_s);
    EXPECT_EQ(r.stack, u"stack"_s);
    EXPECT_EQ(r.extra["launch_id"], "L1");
    EXPECT_EQ(r.extra["current_stage"], "settings.init.start");
    EXPECT_TRUE(r.breadcrumbs.contains(u"startup.report | startup_settings_init_failure | prefs: disk full"_s));
    EXPECT_EQ(tracer.lines().last(), u"00000 ms | startup.report.upload_suppressed | non_legacy_transport"_s);
}

TEST_F(StartupTracerTest, LongReportTextsAreCutTo2048Characters)
{
    EXPECT_EQ(StartupTracer::truncateReportText(QString(2048, QLatin1Char('a'))), QString(2048, QLatin1Char('a')));
    EXPECT_EQ(StartupTracer::truncateReportText(QString(3000, QLatin1Char('a'))), QString(2048, QLatin1Char('a')) + u"...[truncated]"_s);
    StartupTracer tracer = make();
    const Future<void> done = tracer.reportIssue(QString(3000, QLatin1Char('m')), u"startup_prerequisite_failure"_s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message.size(), 2048 + 14);
    EXPECT_TRUE(done.isReady());
}

TEST_F(StartupTracerTest, AFailedRecordReachesTheCaller)
{
    StartupTracer::Neighbours n;
    n.clock = &clock();
    n.recordCrash
        = [](const CrashRecordRequest&) { return Future<void>::failed(std::make_exception_ptr(AppError(u"crash"_s, u"write failed"_s))); };
    n.breadcrumb = [](const QString&) {};
    n.log = [](const QString&) {};
    StartupTracer tracer(std::move(n));
    const Future<void> done = tracer.reportIssue(u"m"_s, u"startup_settings_init_failure"_s);
    ASSERT_TRUE(done.isReady());
    EXPECT_TRUE(done.hasError());
    EXPECT_NE(tracer.lines().last(), u"00000 ms | startup.report.upload_suppressed | non_legacy_transport"_s);
}

TEST_F(StartupTracerTest, AStartupIssueCarriesTheLaunchContextUnderTheReportersOwnFields)
{
    StartupTracer tracer = make();
    tracer.begin();
    const auto context = [] { return Json { { "launch_id", "L1" }, { "storage_mode", "device_bound" } }; };
    StartupIssueReport issue;
    issue.code = u"startup_environment_failure"_s;
    issue.message = u"Startup environment checks failed"_s;
    issue.extra = Json { { "issue_class", "network" }, { "storage_mode", "-" } };
    issue.error = std::make_exception_ptr(AppError(u"v3"_s, u"no origin answered"_s));
    const Future<void> done = reportStartupIssue(tracer, issue, context, &clock());
    ASSERT_TRUE(done.isReady());
    EXPECT_FALSE(done.hasError());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].crashType, u"startup_environment_failure"_s);
    EXPECT_EQ(records[0].message, u"Startup environment checks failed | error=v3: no origin answered"_s);
    EXPECT_EQ(records[0].extra["launch_id"], "L1");
    EXPECT_EQ(records[0].extra["storage_mode"], "-");
    EXPECT_EQ(records[0].extra["issue_class"], "network");
    EXPECT_EQ(records[0].extra["current_stage"], "startup.begin");

    // A context that cannot be read leaves its fields out; the record is still written.
    const auto unreadable = []() -> Json { throw AppError(u"storage"_s, u"not created"_s); };
    const Future<void> second = reportStartupIssue(tracer,
        { u"startup_settings_init_failure"_s, u"SettingsService.init failed"_s, Json::object(), nullptr, {} }, unreadable, &clock());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(second.hasError());
    EXPECT_FALSE(records[1].extra.contains("launch_id"));
    EXPECT_EQ(records[1].extra["startup_completed"], false);
}

TEST_F(StartupTracerTest, AStartupIssueWaitsTwoSecondsForItsRecord)
{
    StartupTracer tracer = make();
    hangRecords = true;
    const Future<void> done = reportStartupIssue(tracer,
        { u"startup_device_register_failure"_s, u"Device registration failed after startup was released"_s, Json::object(), nullptr, {} },
        {}, &clock());
    advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(done.isReady());
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(done.isReady());
    ASSERT_TRUE(done.hasError());
    EXPECT_EQ(describeException(done.error()), u"timeout: operation timed out"_s);
    // The record itself goes on and may still be written.
    hung.complete();
    EXPECT_EQ(tracer.lines().last(), u"02000 ms | startup.report.upload_suppressed | non_legacy_transport"_s);
}

// The process's timeline takes the marks of code below start-up once it exists; earlier
// ones go nowhere.
TEST(ProcessStartupTimeline, MarksFromBelowStartUpReachItOnceItExists)
{
    startupMark(u"before.timeline"_s);
    StartupTracer& tracer = StartupTracer::instance();
    EXPECT_TRUE(tracer.lines().isEmpty());
    startupMark(u"airport.config.loaded"_s, u"source=cache"_s);
    ASSERT_EQ(tracer.lines().size(), 1);
    EXPECT_TRUE(tracer.lines().first().endsWith(u" ms | airport.config.loaded | source=cache"_s)) << tracer.lines().first().toStdString();
}

} // namespace
