#pragma once

// What the storage-level reset of the sign-in on this device achieved: every identity slot
// was removed (complete), or some journal stayed behind (partial).
enum class StartupSignInResetResult { complete, partial, notNeeded };
