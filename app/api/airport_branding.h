#pragma once

#include "app/runtime/json.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// The tenant's name, colours, layout choices and links. Optional colours and links are kept
// only when set and written only then.
struct AirportBranding {
    QString appName = QStringLiteral("App");
    std::optional<QString> logoUrl;
    qint64 themeVersion = 1;
    QString primaryColor = QStringLiteral("#5B59C9");
    QMap<QString, QString> colors; // the optional colours by key ("secondary_color", ...)
    QString buttonStyle = QStringLiteral("default");
    QString homeLayout = QStringLiteral("default");
    QMap<QString, QString> links; // the optional links by key ("support_url", ...)

    // The optional colour keys and link keys, in their written order.
    static const QList<const char*>& optionalColorKeys();
    static const QList<const char*>& linkKeys();

    // Throws ApiFormatError for a member of the wrong type; "theme_version" is lenient (an
    // integer, else 1).
    static AirportBranding fromJson(const Json* object);
    Json toJson() const;
};
