#pragma once

#include <QString>

// The result of the local identity reset, in the order the start-up issue screen ranks its
// messages. The text form is "LocalIdentityResetOutcome." + the member name.
enum class LocalIdentityResetOutcome {
    reset, // ran to its end
    partlyReset, // ran but stopped at an earlier stage
    logoutPending, // a logout whose revocation is still pending prevented it
    failed, // could not run (the tunnel could not be stopped) or raised an error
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
