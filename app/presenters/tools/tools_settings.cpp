/*
 * Reads the tools' endpoints from stored settings and replaces what cannot be used by built-in
 * values. The two plain texts only need to be non-blank, while the addresses must also pass a URL
 * check.
 */
#include "app/presenters/tools/tools_settings.h"

#include "app/storage/settings_service.h"

#include <QUrl>

namespace {

QString textOr(const SettingsService& settings, const char* key, const QString& fallback)
{
    // Trimming comes before the emptiness test, so a stored "  " gives the fallback.
    const QString stored = settings.readString(QString::fromLatin1(key)).value_or(QString()).trimmed();
    return stored.isEmpty() ? fallback : stored;
}

bool isWebAddress(const QString& text)
{
    // A text without a scheme, such as "example.com", fails here. A source is checked with
    // "{bytes}" still in it, which QUrl's default tolerant parsing accepts.
    const QUrl url(text);
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace

ToolsSettings ToolsSettings::defaults()
{
    return ToolsSettings {
        QStringLiteral("example.com"),
        QStringLiteral("8.8.8.8"),
        {
            QStringLiteral("https://speed.cloudflare.com/__down?bytes={bytes}"),
            QStringLiteral("https://cachefly.cachefly.net/100mb.test"),
            QStringLiteral("https://proof.ovh.net/files/100Mb.dat"),
        },
        QStringLiteral("https://api.ipify.org"),
    };
}

ToolsSettings ToolsSettings::read(const SettingsService& settings)
{
    const ToolsSettings fallback = defaults();
    ToolsSettings read;
    read.testHost = textOr(settings, kTestHostKey, fallback.testHost);
    read.pingTarget = textOr(settings, kPingTargetKey, fallback.pingTarget);
    // Bad entries are dropped one by one and the rest keep their order.
    for (const QString& source : settings.readStringList(QString::fromLatin1(kSpeedTestSourcesKey)).value_or(QStringList()))
        if (isWebAddress(source.trimmed()))
            read.speedTestSources << source.trimmed();
    if (read.speedTestSources.isEmpty())
        read.speedTestSources = fallback.speedTestSources;
    read.publicIpService = textOr(settings, kPublicIpServiceKey, fallback.publicIpService);
    // textOr() passes any non-blank text, so an unusable address is caught only here.
    if (!isWebAddress(read.publicIpService))
        read.publicIpService = fallback.publicIpService;
    return read;
}

ToolsSettings ToolsSettings::current()
{
    return read(SettingsService::instance());
}
