#pragma once

// The process's connection services over the process's neighbours: the core service, the
// settings, the routing rules, the configuration builder and the desktop's proxy settings.

class ConnectSequence;
class ConnectionCorePort;
class DisconnectSequence;
class Tunnel;

namespace ConnectionServices {

// Hands the core service its liveness probe, crash recovery and user disconnect; once, at
// start-up, before anything connects.
void install();
ConnectionCorePort& corePort();

ConnectSequence& connectSequence();
DisconnectSequence& disconnectSequence();
Tunnel& tunnel();

} // namespace ConnectionServices
