#pragma once

// The passphrase of the oldest ("ENC:") envelopes. It used to be compiled in; it now comes
// from a setting whose default is the same text, so a deployment can change it without a
// rebuild. Settings wire a provider; the built-in default answers the old constant.

#include <QString>

class LegacyPassphraseProvider {
public:
    // The preference that holds the passphrase; absent means the default below.
    static constexpr char kPreferenceKey[] = "settings_legacy_storage_passphrase";
    // What every build before the setting used; values sealed by them need exactly this.
    static constexpr char kDefaultPassphrase[] = "Morvanet_LockerPlinths_v3_1987";

    virtual ~LegacyPassphraseProvider() = default;
    virtual QString legacyStoragePassphrase() const = 0;

    // The provider that answers the default; used until settings install theirs.
    static const LegacyPassphraseProvider& builtIn();
};
