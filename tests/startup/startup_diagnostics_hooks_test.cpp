/*
 * Exercises the wiring that StartupDiagnosticsHooks::install sets up between three process-wide
 * entry points and two reporting targets. Crash records travel from CrashRecordSink to
 * recordCrash, while user-visible errors and storage diagnostics become reportError calls. The
 * fixture flattens what the targets receive into strings joined by bars, so a test can compare a
 * whole call at once. The hooks are installed in the constructor and cleared in the destructor,
 * because they outlive a single test.
 */
#include "app/runtime/app_error.h"
#include "app/shell/kit/user_visible_error_environment.h"
#include "app/startup/crash_record_sink.h"
#include "app/startup/widgets/startup_diagnostics_hooks.h"
#include "app/storage/secure/storage_diagnostics.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

class StartupDiagnosticsHooksTest : public ::testing::Test {
protected:
    StartupDiagnosticsHooksTest()
    {
        StartupDiagnosticsHooks::Targets t;
        t.recordCrash = [this](const CrashRecordRequest& r) {
            crashes << r.crashType + QStringLiteral("|") + r.message + QStringLiteral("|") + r.stack;
            return Future<bool>::ready(crashWritten);
        };
        t.reportError = [this](const QString& context, const QString& type, const QString& message, const QString& trace,
                            const std::optional<QString>& eventId, const QString& source, const Json& details) {
            // A missing event id is written as a dash, so an absent id can be told from an empty
            // one.
            reports << QStringList { context, type, message, trace, eventId.value_or(QStringLiteral("-")), source }.join(QLatin1Char('|'));
            lastDetails = details;
            return Future<bool>::ready(true);
        };
        StartupDiagnosticsHooks::install(std::move(t));
    }
    ~StartupDiagnosticsHooksTest() override
    {
        // The installed targets capture this fixture; leaving them in the global hooks would let a
        // later test call into a destroyed object.
        CrashRecordSink::install({});
        setUserVisibleErrorReporter({});
        installStorageDiagnosticsHook({});
    }

    // Answer of the fake crash service; false makes CrashRecordSink::record end in an error.
    bool crashWritten = true;
    QStringList crashes, reports;
    Json lastDetails;
};

TEST_F(StartupDiagnosticsHooksTest, CrashRecordsGoToTheCrashServiceAndAnUnwrittenOneFails)
{
    CrashRecordRequest request;
    request.crashType = QStringLiteral("zone_error");
    request.message = QStringLiteral("boom");
    request.stack = QStringLiteral("#0 main");
    Future<void> written = CrashRecordSink::record(request);
    ASSERT_TRUE(written.isReady());
    EXPECT_FALSE(written.hasError());
    EXPECT_EQ(crashes, QStringList { QStringLiteral("zone_error|boom|#0 main") });

    crashWritten = false;
    Future<void> failed = CrashRecordSink::record(request);
    ASSERT_TRUE(failed.isReady());
    EXPECT_TRUE(failed.hasError());
}

TEST_F(StartupDiagnosticsHooksTest, AnErrorShownToTheUserIsReportedAsAnErrorDisplayEvent)
{
    ASSERT_TRUE(static_cast<bool>(userVisibleErrorReporter()));
    // The reporter takes the trace id first, whereas the report lists it fourth, after context,
    // type and message.
    userVisibleErrorReporter()(QStringLiteral("tr-1"), QStringLiteral("node_list"), QStringLiteral("TimeoutError"), QStringLiteral("late"));
    EXPECT_EQ(reports, QStringList { QStringLiteral("node_list|TimeoutError|late|tr-1|-|error_display") });
}

TEST_F(StartupDiagnosticsHooksTest, AStoredStorageDiagnosticIsReportedAsASecureStorageError)
{
    const StorageDiagnostics::Sink& sink = StorageDiagnostics::instance().sink();
    ASSERT_TRUE(static_cast<bool>(sink));
    Future<bool> taken = sink(Json { { "reason", "udid_waived" }, { "launch_id", "L7" }, { "id", "e1" }, { "detail", "locked" } });
    ASSERT_TRUE(taken.isReady());
    EXPECT_TRUE(taken.result());
    ASSERT_EQ(reports.size(), 1);
    // The reason serves as both type and message, and the trace joins ss, the launch id and the
    // reason. The event id is matched by its prefix alone.
    EXPECT_TRUE(reports.first().startsWith(QStringLiteral("secure_storage|udid_waived|udid_waived|ss-L7-udid_waived|event-")));
    EXPECT_TRUE(reports.first().endsWith(QStringLiteral("|secure_storage")));
    // An event that does not convert is dropped without a report.
    Future<bool> dropped = sink(Json { { "launch_id", "L7" } });
    ASSERT_TRUE(dropped.isReady());
    // The answer is true here as well, so the unchanged report count is what shows the drop.
    EXPECT_TRUE(dropped.result());
    EXPECT_EQ(reports.size(), 1);
}

} // namespace
