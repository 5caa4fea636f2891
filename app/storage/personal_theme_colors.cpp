#include "app/storage/personal_theme_colors.h"

#include "app/runtime/json.h"

static Json optionalText(const std::optional<QString>& text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

QString PersonalThemeColors::toJson() const
{
    Json object = Json::object();
    object["version"] = 1;
    object["primaryColor"] = optionalText(primaryColor);
    object["lightBackgroundColor"] = optionalText(lightBackgroundColor);
    object["lightNavigationColor"] = optionalText(lightNavigationColor);
    object["darkBackgroundColor"] = optionalText(darkBackgroundColor);
    object["darkNavigationColor"] = optionalText(darkNavigationColor);
    return compactJsonText(object);
}

PersonalThemeColors PersonalThemeColors::fromJson(const QString& text)
{
    PersonalThemeColors colors;
    const auto parsed = parseJson(text.toUtf8());
    if (!parsed || !parsed->is_object())
        return colors;
    auto read = [&](const char* key) -> std::optional<QString> {
        const auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    colors.primaryColor = read("primaryColor");
    colors.lightBackgroundColor = read("lightBackgroundColor");
    colors.lightNavigationColor = read("lightNavigationColor");
    colors.darkBackgroundColor = read("darkBackgroundColor");
    colors.darkNavigationColor = read("darkNavigationColor");
    return colors;
}
