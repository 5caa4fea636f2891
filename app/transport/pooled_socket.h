#pragma once

#include <QAbstractSocket>

#include <memory>

// A connected socket as the pool holds it. Dropping the last reference deletes the
// socket later on the event loop, never inside one of its own signals.
using PooledSocket = std::shared_ptr<QAbstractSocket>;

inline PooledSocket adoptSocket(QAbstractSocket* socket)
{
    return PooledSocket(socket, [](QAbstractSocket* s) {
        s->abort();
        s->deleteLater();
    });
}
