#pragma once

// The connection flow's neighbours in this process, wired here because the session events go
// to the telemetry above the connection layer.

#include "app/connection/connection_mixin.h"
#include "app/connection/tunnel_adoption.h"

// The tunnel, the core service, the settings, the node service, the session tracker and the
// session telemetry.
ConnectionMixin::Neighbours processConnectionMixinNeighbours();

// The tunnel, the core service, the sessions and their telemetry, the window and the
// desktop notifications.
TunnelAdoption::Neighbours processTunnelAdoptionNeighbours();
