#pragma once

// The stored form of the personal theme colours: one versioned JSON document (written by
// PersonalThemeColors::toJson), formerly one key per colour. Reading here is strict; a
// document that does not pass is ignored as a whole.

#include "app/runtime/app_error.h"
#include "app/runtime/json.h"
#include "app/storage/personal_theme_colors.h"

#include <QString>

#include <array>
#include <optional>

// The stored document could not be used.
class ThemeColorsFormatError : public AppError {
public:
    explicit ThemeColorsFormatError(const QString& message)
        : AppError(QStringLiteral("theme_colors_format"), message)
    {
    }
};

// A save that the store did not confirm.
class ThemeColorsPersistError : public AppError {
public:
    ThemeColorsPersistError()
        : AppError(QStringLiteral("theme_colors_not_persisted"), QStringLiteral("Failed to persist personal theme colors"))
    {
    }
};

struct ThemeColorField {
    const char* jsonKey;
    const char* formerKey;
    std::optional<QString> PersonalThemeColors::*member;
};
// In document order.
const std::array<ThemeColorField, 5>& themeColorFields();

bool hasAnyThemeColor(const PersonalThemeColors& colors);

// Must be an object with "version" 1; each field absent, null or a colour.
// Throws ThemeColorsFormatError, or ArgumentError for a malformed colour.
PersonalThemeColors parseThemeColorsDocument(const QString& text);

// The text matches ^#[0-9A-Fa-f]{6}$.
bool isHexColor(const std::optional<QString>& text);
// None stays none; else trimmed, upper-cased and checked: ArgumentError(field, "Expected #RRGGBB").
std::optional<QString> parseHexColor(const std::optional<QString>& value, const QString& field);
// The document's member: absent or null gives none, a text is parsed, another type is a
// ThemeColorsFormatError "Invalid theme color field: <field>".
std::optional<QString> parseThemeColorField(const Json& document, const QString& field);
