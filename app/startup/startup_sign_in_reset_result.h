#pragma once

// What the reset of the sign-in on this device achieved.
enum class StartupSignInResetResult { reset, partlyReset, logoutPending, failed, notNeeded };
