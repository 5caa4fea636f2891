#include "runner/power_events.h"

#include <QDBusConnection>

PowerEvents::PowerEvents(Notify notify, QObject* parent)
    : QObject(parent)
    , m_notify(std::move(notify))
{
}

bool PowerEvents::connectToLogind()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    return bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this, SLOT(handlePrepareForSleep(bool)));
}

void PowerEvents::handlePrepareForSleep(bool sleeping)
{
    if (m_notify)
        m_notify(sleeping ? QStringLiteral("systemWillSleep") : QStringLiteral("systemDidWake"));
}
