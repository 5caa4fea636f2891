#pragma once

#include <QString>

// The outcome of the local identity reset the start-up issue screen offers. The text form is
// "LocalIdentityResetOutcome." + the member name.
enum class LocalIdentityResetOutcome {
    reset, // every identity slot was removed
    partlyReset, // the key bundle was removed, some journal stayed
    logoutPending, // a sign-out that has not reached the server kept everything as it was
    failed, // could not run (the tunnel stayed up, another action ran) or raised an error
    notNeeded,
};

inline QString localIdentityResetOutcomeName(LocalIdentityResetOutcome outcome)
{
    switch (outcome) {
    case LocalIdentityResetOutcome::reset:
        return QStringLiteral("reset");
    case LocalIdentityResetOutcome::partlyReset:
        return QStringLiteral("partlyReset");
    case LocalIdentityResetOutcome::logoutPending:
        return QStringLiteral("logoutPending");
    case LocalIdentityResetOutcome::failed:
        return QStringLiteral("failed");
    case LocalIdentityResetOutcome::notNeeded:
        return QStringLiteral("notNeeded");
    }
    return QStringLiteral("failed");
}
