#pragma once

// Before a core starts: can its local listeners bind? After: do they answer?

#include "app/runtime/future.h"

#include <QList>

#include <utility>

namespace LocalPortChecks {

// Binds a listening socket on 127.0.0.1, 0.0.0.0 and [::1] in turn and closes it again. A
// machine without IPv6 still counts the port as free; an IPv6 address in use does not.
bool isLocalPortFree(int port);
// Each port with its result, in the order given.
QList<std::pair<int, bool>> checkLocalPorts(const QList<int>& ports);
// A TCP connect to 127.0.0.1:port within 500 ms, in a worker.
Future<bool> probeLocalPort(int port);

} // namespace LocalPortChecks
