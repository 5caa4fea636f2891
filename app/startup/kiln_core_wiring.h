#pragma once

// The core service's neighbours in this process, as far as they exist: the settings, the
// debug-log session, process memory, the desktop's network (system proxy and TUN), the
// routing rules and the telemetry are real; the ports of subsystems not built yet answer as an
// application without them would (nothing connected, no entry pool or lanes, signed out).
// The connection services install their own port once they exist (ConnectionServices).

#include "app/core/kiln_core_neighbours.h"

KilnCoreNeighbours processKilnCoreNeighbours();
