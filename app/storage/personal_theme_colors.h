#pragma once

// The user's five optional colour overrides, each "#RRGGBB" in upper case, stored as one
// versioned JSON document (formerly one key per colour).

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"

#include <QString>

#include <array>
#include <optional>

// The stored document could not be used.
class ThemeColorsFormatError : public AppError {
public:
    explicit ThemeColorsFormatError(const QString &message) : AppError(QStringLiteral("theme_colors_format"), message) {}
};

// A save that the store did not confirm.
class ThemeColorsPersistError : public AppError {
public:
    ThemeColorsPersistError() : AppError(QStringLiteral("theme_colors_not_persisted"), QStringLiteral("Failed to persist personal theme colors")) {}
};

struct PersonalThemeColors {
    std::optional<QString> primaryColor;
    std::optional<QString> lightBackgroundColor;
    std::optional<QString> lightNavigationColor;
    std::optional<QString> darkBackgroundColor;
    std::optional<QString> darkNavigationColor;

    bool operator==(const PersonalThemeColors &) const = default;
    bool isEmpty() const { return !primaryColor && !lightBackgroundColor && !lightNavigationColor && !darkBackgroundColor && !darkNavigationColor; }

    struct Field {
        const char *jsonKey;
        const char *formerKey;
        std::optional<QString> PersonalThemeColors::*member;
    };
    // In document order.
    static const std::array<Field, 5> &fields();

    // {"version": 1, the five keys in order, null where unset}.
    Json toJson() const;
    QString toJsonText() const { return compactJsonText(toJson()); }
    // Throws ThemeColorsFormatError, or ArgumentError for a malformed colour.
    static PersonalThemeColors fromDocumentText(const QString &text);
};

// The text matches ^#[0-9A-Fa-f]{6}$.
bool isHexColor(const std::optional<QString> &text);
// None stays none; else trimmed, upper-cased and checked: ArgumentError(field, "Expected #RRGGBB").
std::optional<QString> parseHexColor(const std::optional<QString> &value, const QString &field);
// The document's member: absent or null gives none, a text is parsed, another type is a
// ThemeColorsFormatError "Invalid theme color field: <field>".
std::optional<QString> parseThemeColorField(const Json &document, const QString &field);
