/*
 * Translates the tenant's branding between JSON and a struct of texts. Two key lists drive the
 * optional colours and links in both directions, so a key outside them is dropped on reading and
 * never written. The fixed members start from the struct's initial values, which serve as
 * fallbacks.
 */
#include "app/api/airport_branding.h"

#include "app/api/config_json_reader.h"

#include <cstdint>

// Built on the first call and shared after that. The entries are string literals, so the pointers
// stay valid for the whole run.
const QList<const char*>& AirportBranding::optionalColorKeys()
{
    static const QList<const char*> keys { "secondary_color", "accent_color", "gradient_start", "gradient_end", "surface_color",
        "card_color", "sidebar_color", "light_canvas_color", "light_surface_color", "light_surface_raised_color", "light_border_color",
        "text_primary_color", "text_secondary_color", "success_color", "warning_color", "error_color", "latency_low_color",
        "latency_medium_color", "latency_high_color" };
    return keys;
}

const QList<const char*>& AirportBranding::linkKeys()
{
    static const QList<const char*> keys { "support_url", "website_url", "telegram_url", "qq_group", "help_url", "terms_url",
        "privacy_url" };
    return keys;
}

AirportBranding AirportBranding::fromJson(const Json* object)
{
    const ConfigJsonReader r(object, QStringLiteral("branding"));
    AirportBranding b;
    b.appName = r.text("app_name", b.appName);
    b.logoUrl = r.optionalText("logo_url");
    const Json* version = r.member("theme_version");
    // The value 9223372036854775808 parses as an unsigned integer one above INT64_MAX; converting
    // it to qint64 would change it, so it gives 1, as do 2.0, "2" and an absent member.
    const bool fits = version && version->is_number_integer()
        && !(version->is_number_unsigned() && version->get<std::uint64_t>() > std::uint64_t(INT64_MAX));
    b.themeVersion = fits ? version->get<qint64>() : 1;
    b.primaryColor = r.text("primary_color", b.primaryColor);
    for (const char* key : optionalColorKeys())
        if (std::optional<QString> v = r.optionalText(key))
            b.colors.insert(QString::fromLatin1(key), *v);
    b.buttonStyle = r.text("button_style", b.buttonStyle);
    b.homeLayout = r.text("home_layout", b.homeLayout);
    for (const char* key : linkKeys())
        if (std::optional<QString> v = r.optionalText(key))
            b.links.insert(QString::fromLatin1(key), *v);
    return b;
}

Json AirportBranding::toJson() const
{
    Json j = Json::object();
    j["app_name"] = appName.toStdString();
    if (logoUrl)
        j["logo_url"] = logoUrl->toStdString();
    j["theme_version"] = themeVersion;
    j["primary_color"] = primaryColor.toStdString();
    // Walks the key list rather than the map, which QMap would give in sorted key order, and skips
    // a key without a value.
    for (const char* key : optionalColorKeys())
        if (colors.contains(QString::fromLatin1(key)))
            j[key] = colors.value(QString::fromLatin1(key)).toStdString();
    j["button_style"] = buttonStyle.toStdString();
    j["home_layout"] = homeLayout.toStdString();
    for (const char* key : linkKeys())
        if (links.contains(QString::fromLatin1(key)))
            j[key] = links.value(QString::fromLatin1(key)).toStdString();
    return j;
}
