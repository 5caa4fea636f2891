#pragma once

// The identity a node snapshot must match: the account, the session token (by its SHA-256),
// the device and the airport. Usable only with both an account and a token digest.

#include <QString>

#include <optional>

struct SnapshotOwner {
    std::optional<QString> accountOwner;
    std::optional<QString> tokenSha256;
    QString airportId;
    std::optional<QString> deviceId;

    bool usable() const { return accountOwner && !accountOwner->isEmpty() && tokenSha256 && !tokenSha256->isEmpty(); }
};
