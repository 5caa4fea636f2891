#pragma once

// What the core service hands to crash records, telemetry and the flow-observability
// uploader.
//
// Threads: main thread.

#include "app/runtime/future.h"
#include "app/runtime/json.h"

#include <QString>

#include <functional>
#include <optional>

class CoreDiagnosticsPort {
public:
    using PendingFlows = std::function<std::optional<QString>(int limit)>;
    using AcknowledgeFlows = std::function<bool(const QStringList& keys)>;

    virtual ~CoreDiagnosticsPort() = default;

    virtual void recordCrash(const QString& type, const QString& message, const QString& stack, const Json& extra) = 0;
    // The directory for the core's native crash dumps (created when missing).
    virtual Future<QString> nativeCrashDir() = 0;
    // An operational error event; true when it was persisted.
    virtual Future<bool> reportOperationalError(
        const QString& context, const QString& errorType, const QString& message, const Json& details, const QString& source)
        = 0;
    // Gives the uploader its access to the core; acknowledge is empty when the core cannot take acknowledgements.
    virtual void bindFlowUploader(PendingFlows pending, AcknowledgeFlows acknowledge, const QString& coreVersion) = 0;
    virtual void requestFlowUploadPass() = 0;
    // The process-wide source of the tunnel's state that crash records add to their extras.
    virtual void setRuntimeModeSnapshotProvider(std::function<Json()> provider) = 0;
};
