#pragma once

// The scope that keys the transactional egress journal: the device, and the account,
// airport and combined scope digests derived for it. All four are non-empty.

#include <QString>

struct AccountScope {
    QString deviceId;
    QString accountScope;
    QString airportScope;
    QString scopeId;

    bool operator==(const AccountScope&) const = default;
};
