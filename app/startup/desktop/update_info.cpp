#include "app/startup/desktop/update_info.h"

#include "app/platform/platform_services.h"

#include <QRegularExpression>

namespace {

QString updateInfoTextOf(const Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

QString updateInfoMember(const Json& object, const char* key)
{
    return object.contains(key) ? updateInfoTextOf(object[key]) : QString();
}

} // namespace

int versionCodeOf(const QString& version)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch m = pattern.match(version.trimmed());
    if (m.hasMatch()) {
        bool ok1 = false, ok2 = false, ok3 = false;
        const qint64 major = m.captured(1).toLongLong(&ok1);
        const qint64 minor = m.captured(2).toLongLong(&ok2);
        const qint64 patch = m.captured(3).toLongLong(&ok3);
        if (ok1 && ok2 && ok3 && major <= 999 && minor <= 99 && patch <= 99)
            return int(major * 10000 + minor * 100 + patch);
    }
    return 10240;
}

UpdateInfo UpdateInfo::fromJson(const Json& reply, const LinkFilter& acceptLink)
{
    UpdateInfo info;
    info.platform = QString::fromLatin1(kHostPlatformName);
    if (!reply.is_object())
        return info;
    if (reply.contains("download_urls") && reply["download_urls"].is_array()) {
        for (const Json& entry : reply["download_urls"]) {
            if (!entry.is_object())
                continue;
            UpdateDownloadLink link { updateInfoMember(entry, "name"), updateInfoMember(entry, "url") };
            if (acceptLink && acceptLink(link.url))
                info.links << link;
        }
    }
    info.hasUpdate = reply.value("has_update", Json()) == Json(true) && !info.links.isEmpty();
    info.force = info.hasUpdate && reply.value("force_update", Json()) == Json(true);
    info.latestVersion = updateInfoMember(reply, "latest_version");
    info.releaseNotes = updateInfoMember(reply, "release_notes");
    return info;
}
