#pragma once

// The root shell's connection status, as the home page and the tray show it.

#include <QString>

enum class ShellStatus { connected, connecting, disconnected, disconnecting, error };

// "ShellStatus." followed by the value's name.
QString toString(ShellStatus status);
