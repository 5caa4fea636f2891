#pragma once

// One devservice program for a test suite: started on free ports in a fresh state directory,
// its ports and files read from what it writes, its test-control port called synchronously.

#include "app/runtime/json.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class DevServiceProcess {
public:
    // Starts the binary and waits (real time) until it has written its ports.
    explicit DevServiceProcess(const QString& binary, const QStringList& extraArguments = {});
    ~DevServiceProcess();

    bool started() const { return m_started; }
    int port(const char* name) const;
    QString apiOrigin() const;
    // The API origin followed by the middleware origins.
    QStringList origins() const;
    QString stateFile(const QString& name) const;
    QString caFile() const { return stateFile(QStringLiteral("ca.pem")); }

    // A test-control request; the JSON answer (an object with "error" on failure).
    Json control(const QString& method, const QString& path, const Json& body = Json::object()) const;
    // A session key and session token for a device: the answer of POST /control/sessions.
    Json openSession(const QString& deviceId) const;
    // A session of another account than the seeded one (its own rule sets, for example).
    Json openSession(const QString& deviceId, const QString& accountOwner) const;
    QByteArray sessionKey(const Json& session) const;
    // The request log entries, oldest first.
    Json requests() const { return control(QStringLiteral("GET"), QStringLiteral("/control/requests")); }

    // Points the developer configuration at this service (VELMORA_DEV_*).
    void exportDeveloperConfiguration() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    Json m_ports;
    bool m_started = false;
};
