#pragma once

// The scope an authenticated request was made in: the tenant identifier and the session
// generation at its start. Every checkpoint of a request compares them with the current ones
// and drops the request (RequestScopeChanged) when either moved. Main thread.

#include "app/transport/request_scope_check.h"

#include <QString>

#include <functional>

class SessionCacheAccess;

class RequestScope final : public RequestScopeCheck {
public:
    RequestScope(std::function<QString()> airportId, SessionCacheAccess& sessions);

    // AirportService's tenant identifier and the session cache of the process.
    static RequestScope& production();

    QString airportId() const override { return m_airportId().trimmed(); }
    qint64 sessionGeneration() const override;
    // Raises RequestScopeChanged unless both still hold.
    void ensure(const QString& tenantId, qint64 sessionGeneration) const override;

private:
    std::function<QString()> m_airportId;
    SessionCacheAccess& m_sessions;
};
