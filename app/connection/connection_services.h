#pragma once

// The process's connection services over the process's neighbours: the core service, the
// settings, the routing rules, the configuration builder and the desktop's proxy settings.

class ConnectSequence;
class DisconnectSequence;
class Tunnel;

namespace ConnectionServices {

ConnectSequence& connectSequence();
DisconnectSequence& disconnectSequence();
Tunnel& tunnel();

} // namespace ConnectionServices
