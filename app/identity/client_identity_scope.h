#pragma once

// The identity a stored key bundle or journalled key operation belongs to: one tenant, one
// device and (once signed in) one account owner, as of one session and one service
// configuration. Operations re-check it between their waits.

#include <QString>

struct ClientIdentityScope {
    QString airportId;
    QString deviceId;
    QString accountOwner; // empty when none
    qint64 sessionGeneration = 0;
    qint64 airportGeneration = 0;

    bool operator==(const ClientIdentityScope&) const = default;
};
