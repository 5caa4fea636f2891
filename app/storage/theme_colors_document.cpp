#include "app/storage/theme_colors_document.h"

#include <QRegularExpression>

const std::array<ThemeColorField, 5>& themeColorFields()
{
    static const std::array<ThemeColorField, 5> table { {
        { "primaryColor", "settings_user_primary_color", &PersonalThemeColors::primaryColor },
        { "lightBackgroundColor", "settings_user_light_background_color", &PersonalThemeColors::lightBackgroundColor },
        { "lightNavigationColor", "settings_user_light_navigation_color", &PersonalThemeColors::lightNavigationColor },
        { "darkBackgroundColor", "settings_user_dark_background_color", &PersonalThemeColors::darkBackgroundColor },
        { "darkNavigationColor", "settings_user_dark_navigation_color", &PersonalThemeColors::darkNavigationColor },
    } };
    return table;
}

bool hasAnyThemeColor(const PersonalThemeColors& colors)
{
    for (const ThemeColorField& field : themeColorFields()) {
        if (colors.*field.member)
            return true;
    }
    return false;
}

PersonalThemeColors parseThemeColorsDocument(const QString& text)
{
    const auto document = parseJson(text.toStdString());
    if (!document || !document->is_object() || !document->contains("version") || (*document)["version"] != Json(1))
        throw ThemeColorsFormatError(QStringLiteral("Unsupported theme color document"));
    PersonalThemeColors colors;
    for (const ThemeColorField& field : themeColorFields())
        colors.*field.member = parseThemeColorField(*document, QString::fromLatin1(field.jsonKey));
    return colors;
}

bool isHexColor(const std::optional<QString>& text)
{
    // Anchored for the whole text: a PCRE "$" would also accept a trailing newline.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("#[0-9A-Fa-f]{6}")));
    return text && pattern.match(*text).hasMatch();
}

std::optional<QString> parseHexColor(const std::optional<QString>& value, const QString& field)
{
    if (!value)
        return std::nullopt;
    const QString text = value->trimmed().toUpper();
    if (!isHexColor(text))
        throw ArgumentError(field, QStringLiteral("Expected #RRGGBB"));
    return text;
}

std::optional<QString> parseThemeColorField(const Json& document, const QString& field)
{
    const auto it = document.find(field.toStdString());
    if (it == document.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw ThemeColorsFormatError(QStringLiteral("Invalid theme color field: ") + field);
    return parseHexColor(QString::fromStdString(it->get<std::string>()), field);
}
