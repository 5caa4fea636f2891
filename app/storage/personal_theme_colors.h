#pragma once

// The user's own colour overrides; each text is meant to be "#RRGGBB" and is kept
// unchanged when it is not (it is then ignored when colours are computed).

#include <QString>

#include <optional>

struct PersonalThemeColors {
    std::optional<QString> primaryColor;
    std::optional<QString> lightBackgroundColor;
    std::optional<QString> lightNavigationColor;
    std::optional<QString> darkBackgroundColor;
    std::optional<QString> darkNavigationColor;

    bool operator==(const PersonalThemeColors&) const = default;

    // {"version":1, the five colours in this order, unset as null}.
    QString toJson() const;
    // Lenient reader of what toJson writes; a malformed text gives no colours.
    static PersonalThemeColors fromJson(const QString& text);
};
