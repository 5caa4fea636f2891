#pragma once

// The core service's diagnostics in this process: crash records go to the crash report
// service (an unexpected stop also uploads when crash reports are on), operational errors to
// the event report service, flow records to the flow-observability uploader.
//
// Threads: main thread.

#include "app/core/core_diagnostics_port.h"

#include <qcoro/qcorotask.h>

class CoreDiagnosticsReports final : public CoreDiagnosticsPort {
public:
    void recordCrash(const QString& type, const QString& message, const QString& stack, const Json& extra) override;
    Future<QString> nativeCrashDir() override;
    Future<bool> reportOperationalError(
        const QString& context, const QString& errorType, const QString& message, const Json& details, const QString& source) override;
    void bindFlowUploader(PendingFlows pending, AcknowledgeFlows acknowledge, const QString& coreVersion) override;
    void requestFlowUploadPass() override;
    void setRuntimeModeSnapshotProvider(std::function<Json()> provider) override;

private:
    // The core service records whatever the setting says; only the upload after an
    // unexpected stop follows it.
    static QCoro::Task<void> recordThenUpload(QString type, QString message, QString stack, Json extra);
};
