#pragma once

// The root shell's Settings tab over the process's services: the page's callbacks are the
// shell's page actions (which reconnect for a new tunnel mode or new ports) and its
// navigation.
//
// Threads: main thread.

class QWidget;
class RootShellState;

QWidget* buildSettingsTab(RootShellState& state, QWidget* parent);
