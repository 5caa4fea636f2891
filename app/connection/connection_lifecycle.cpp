#include "app/connection/connection_lifecycle.h"

#include "app/runtime/app_error.h"

ConnectionLifecycle& ConnectionLifecycle::instance()
{
    static ConnectionLifecycle lifecycle;
    return lifecycle;
}

void ConnectionLifecycle::beginTeardown()
{
    ++m_generation;
    ++m_activeTeardowns;
}

void ConnectionLifecycle::endTeardown()
{
    if (m_activeTeardowns == 0)
        throw AppError(QStringLiteral("state"), QStringLiteral("Connection teardown was ended without being started"));
    ++m_generation;
    --m_activeTeardowns;
}
