#pragma once

// What the theme takes from the operator's branding: the app name, the logo address and
// the colour texts by their branding key ("primary_color", "surface_color", ...).
// Shared by pointer: the theme controller compares brandings by identity, so the
// configuration service hands the same object for as long as a configuration stays installed.

#include <QHash>
#include <QString>

#include <memory>
#include <optional>

struct ThemeBranding {
    QString appName = QStringLiteral("App");
    std::optional<QString> logoUrl;
    QHash<QString, QString> colors;
    // "compact" makes the home page use its compact canvas at every width.
    QString homeLayout = QStringLiteral("default");

    std::optional<QString> colorText(const QString& key) const
    {
        const auto it = colors.constFind(key);
        if (it == colors.constEnd())
            return std::nullopt;
        return *it;
    }
};

using ThemeBrandingPtr = std::shared_ptr<const ThemeBranding>;
