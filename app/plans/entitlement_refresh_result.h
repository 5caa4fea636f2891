#pragma once

#include <QtGlobal>

#include <optional>

// How far the owner's refresh after an entitlement change got.
struct EntitlementRefreshResult {
    std::optional<qint64> generation;
    bool success = false;
};
