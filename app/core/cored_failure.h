#pragma once

// The failures of the local traffic client, in three kinds: an HTTP or transport failure
// of a poll (with the status when there was one), a daemon that is not running, and a core
// that cannot run the daemon at all. Thrown, and also handed out as values.

#include "app/runtime/app_error.h"

#include <optional>

class CoredFailure : public AppError {
public:
    enum class Kind { httpError, daemonNotRunning, capabilityMissing };

    // CoredHttpError: "cored HTTP error [status]: message".
    static CoredFailure httpError(std::optional<int> status, const QString& message);
    // CoredDaemonNotRunning: "cored daemon not running: message".
    static CoredFailure daemonNotRunning(const QString& message);
    // CoredCapabilityMissing: "embedded cored capability missing".
    static CoredFailure capabilityMissing();

    Kind kind() const { return m_kind; }
    std::optional<int> status() const { return m_status; }
    const QString& detail() const { return m_detail; }
    QString description() const;
    // "CoredFailure(" + description + ")"
    QString toString() const;

private:
    CoredFailure(Kind kind, std::optional<int> status, QString detail);
    static QString codeOf(Kind kind);
    static QString describe(Kind kind, std::optional<int> status, const QString& detail);

    Kind m_kind;
    std::optional<int> m_status;
    QString m_detail;
};
