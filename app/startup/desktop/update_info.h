#pragma once

// The service's answer to "app.check_update": whether a newer build exists, whether it is
// forced, and the download links that passed the link filter. A reply whose links all fail
// the filter counts as no update.

#include "app/runtime/json.h"

#include <QList>
#include <QString>

#include <functional>

struct UpdateDownloadLink {
    QString name;
    QString url;
    bool operator==(const UpdateDownloadLink&) const = default;
};

struct UpdateInfo {
    bool hasUpdate = false;
    bool force = false;
    QString latestVersion;
    QString releaseNotes;
    QList<UpdateDownloadLink> links;
    QString platform;

    using LinkFilter = std::function<bool(const QString& url)>;
    static UpdateInfo fromJson(const Json& reply, const LinkFilter& acceptLink);
};

// major × 10000 + minor × 100 + patch for "M.m.p..." within 999.99.99; else 10240 (1.2.40).
int versionCodeOf(const QString& version);
