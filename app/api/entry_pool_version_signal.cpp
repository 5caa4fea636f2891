#include "app/api/entry_pool_version_signal.h"

#include <QMetaMethod>

EntryPoolVersionSignal& EntryPoolVersionSignal::instance()
{
    static EntryPoolVersionSignal signal;
    return signal;
}

bool EntryPoolVersionSignal::hasListeners() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&EntryPoolVersionSignal::published));
}

void EntryPoolVersionSignal::publish(const QString& version)
{
    emit published(version);
}
