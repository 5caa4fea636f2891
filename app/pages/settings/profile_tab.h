#pragma once

// The root shell's Profile tab over the process's services: the account figures of the
// shell's account data, the device list, the runtime's version record and the theme setting.
//
// Threads: main thread.

#include "app/pages/settings/profile_page.h"

class RootShellState;

QWidget* buildProfileTab(RootShellState& state, ProfilePage::Actions actions, QWidget* parent);
