#pragma once

#include "app/identity/device_note.h"
#include "app/transport/encrypted_http_errors.h"

#include <QString>

#include <optional>

// The outcome of removing a device from the account.
struct DeviceRemoveResult {
    bool success = false;
    std::optional<QString> message; // the service's message, or an English diagnostic
    std::optional<DeviceNote> note;
    // A refusal the client words itself (every problem but serviceStated) around serviceMessage.
    EncryptedHttpProblem problem = EncryptedHttpProblem::serviceStated;
    QString serviceMessage;
    // message is the transport's English diagnostic, for the log only.
    bool transportDiagnostic = false;

    static DeviceRemoveResult failure(DeviceNote note)
    {
        DeviceRemoveResult result;
        result.message = deviceNoteDiagnostic(note);
        result.note = note;
        return result;
    }
    // Refused by the service, or failed on the way to it.
    static DeviceRemoveResult refused(
        const QString& message, EncryptedHttpProblem problem, const QString& serviceMessage, bool transportDiagnostic = false)
    {
        DeviceRemoveResult result;
        result.message = message;
        result.problem = problem;
        result.serviceMessage = serviceMessage;
        result.transportDiagnostic = transportDiagnostic;
        return result;
    }
};
