// What the running client starts: the start-up prerequisites start the event report service
// (its retry schedule armed), and the core service's diagnostics port leads to the event
// service and the flow uploader.

#include "app/startup/startup_prerequisites.h"
#include "app/telemetry/core_diagnostics_reports.h"
#include "app/telemetry/event_report_service.h"
#include "app/telemetry/flow_observability_uploader.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace {

class TelemetryStartTest : public TempAppDataTest {
protected:
    static bool eventually(const std::function<bool()>& done)
    {
        QDeadlineTimer deadline(10000);
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        return done();
    }
};

TEST_F(TelemetryStartTest, StartUpStartsTheEventServiceAndTheCorePortFeedsTheTelemetry)
{
    ASSERT_TRUE(waitUntilReady(StartupPrerequisites::start(), 30000));
    EXPECT_TRUE(EventReportService::instance().retryArmed()) << "the first outbox replay is scheduled";

    const std::shared_ptr<CoreDiagnosticsPort> diagnostics = std::make_shared<CoreDiagnosticsReports>();
    int fetches = 0;
    diagnostics->bindFlowUploader(
        [&fetches](int) {
            ++fetches;
            return std::optional<QString>();
        },
        {}, QStringLiteral("core-1"));
    FlowObservabilityUploader& uploader = FlowObservabilityUploader::instance();
    ASSERT_TRUE(eventually([&uploader] { return uploader.periodicArmed() && !uploader.uploading(); }));
    EXPECT_TRUE(uploader.periodicArmed()) << "attached: the jittered upload timer runs";

    const Future<bool> reported = diagnostics->reportOperationalError(QStringLiteral("kiln_core_service"),
        QStringLiteral("tunnel_cleanup_failure"), QStringLiteral("cleanup failed"), Json::object(), QStringLiteral("kiln_core_service"));
    ASSERT_TRUE(waitUntilReady(reported, 30000));
    bool queued = false;
    const Json& memory = EventReportService::instance().memoryQueue();
    for (auto it = memory.begin(); it != memory.end(); ++it)
        queued |= it.value()["event_data"].value("error_type", std::string()) == "tunnel_cleanup_failure";
    EXPECT_TRUE(queued) << compactJsonStd(memory);
}

} // namespace
