#pragma once

// The personal theme colors among the settings: one versioned document in the preferences
// (the former one-key-per-color form is migrated on load), mirrored in memory. Saves run one
// at a time, are read back and rolled back when the store does not confirm them.

#include "app/runtime/future.h"
#include "app/storage/personal_theme_colors.h"
#include "app/storage/write_chain.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

class SettingsHost;

class PersonalThemeColorSettings {
public:
    explicit PersonalThemeColorSettings(SettingsHost& host);

    const PersonalThemeColors& colors() const { return m_colors; }
    void apply(const PersonalThemeColors& colors) { m_colors = colors; }

    // Reads the document, else the former keys (and then writes the document). Needs the store.
    QCoro::Task<void> load();
    // A former one-key color: as stored when it is a color (then upper-cased), else none.
    std::optional<QString> readLegacyColor(const QString& key) const;

    // Fails with ArgumentError for a malformed color (nothing changes) or with the save's
    // error (store rolled back, colors unchanged); applies and notifies on success.
    Future<void> set(PersonalThemeColors requested);

private:
    QCoro::Task<void> removeFormerKeys();
    QCoro::Task<void> persist(PersonalThemeColors colors);
    QCoro::Task<void> restore(std::optional<QString> previousText);
    bool unchanged(const PersonalThemeColors& colors) const;

    SettingsHost& m_host;
    PersonalThemeColors m_colors;
    WriteChain m_chain;
    int m_pending = 0;
};
