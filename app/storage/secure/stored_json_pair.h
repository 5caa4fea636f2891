#pragma once

// The two keyring copies ("storage_keyring_v1" and "storage_keyring_v1_b") that builds
// with a wrapped master key write. This build only reads them: their presence says that
// the store's key was once bound to a hardware identifier.

#include "app/runtime/json.h"

#include <QList>

#include <optional>

class PreferencesStore;

class StoredJsonPair {
public:
    static constexpr char kKeyA[] = "storage_keyring_v1";
    static constexpr char kKeyB[] = "storage_keyring_v1_b";

    StoredJsonPair(std::optional<Json> a, std::optional<Json> b);
    static StoredJsonPair fromPreferences(const PreferencesStore* prefs);

    // The entries of the version-1 copies: objects with a text "kid", A first, the first
    // entry of each kid kept.
    QList<Json> entries() const;
    // A copy is present whose "v" is not 1, or the copies hold at least one entry.
    bool expectsUdid() const;

private:
    static std::optional<Json> asObject(const std::optional<Json>& stored);
    std::optional<Json> m_a;
    std::optional<Json> m_b;
};
