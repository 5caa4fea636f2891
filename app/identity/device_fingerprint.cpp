#include "app/identity/device_fingerprint.h"

#include "app/log/secure_logger.h"
#include "app/platform/connectivity_source.h"
#include "app/platform/crypto.h"
#include "app/platform/host_facts.h"
#include "app/platform/window_manager.h"
#include "app/runtime/clock.h"

#include <cmath>
#include <cstdlib>
#include <exception>

namespace {

QString describe(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

DeviceFingerprint& DeviceFingerprint::instance()
{
    static DeviceFingerprint fingerprint(Dependencies {
        &HostFacts::system(),
        &ConnectivitySource::system(),
        [] { return OsVersion::current(); },
        [] { return Clock::instance().wallNow().toLocalTime().offsetFromUtc(); },
        [] { return QLocale::system(); },
        []() -> std::optional<QSize> {
            WindowManager* window = WindowManager::instance();
            return window ? window->physicalSize() : std::nullopt;
        },
    });
    return fingerprint;
}

DeviceFingerprint::DeviceFingerprint(Dependencies deps)
    : m_deps(std::move(deps))
{
}

std::optional<QString> DeviceFingerprint::hardwareIdHash()
{
    try {
        if (!m_machineIdRead) {
            m_machineId = m_deps.host->machineId();
            m_machineIdRead = true;
        }
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceFingerprint] Failed to get hardware ID: ") + describe(error));
        return std::nullopt;
    }
    try {
        // Each code unit as one byte, whatever the identifier holds (toLatin1 would turn a
        // unit beyond Latin-1 into "?").
        const QString id = m_machineId.value_or(QString());
        QByteArray units(id.size(), '\0');
        for (qsizetype i = 0; i < id.size(); ++i)
            units[i] = char(id.at(i).unicode() & 0xFF);
        return Crypto::hex(Crypto::sha256(units));
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceFingerprint] Failed to hash hardware ID: ") + describe(error));
        return QString();
    }
}

std::optional<QString> DeviceFingerprint::osVersion()
{
    try {
        const QString text = m_deps.osVersion().fingerprintText();
        if (text.isEmpty())
            return std::nullopt;
        return text;
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceFingerprint] Failed to get OS version: ") + describe(error));
        return std::nullopt;
    }
}

QString DeviceFingerprint::timezone()
{
    try {
        m_deps.utcOffsetSeconds();
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceFingerprint] Failed to get timezone: ") + describe(error));
    }
    // The second reading is not guarded: collect fails when it fails.
    return formatUtcOffset(m_deps.utcOffsetSeconds());
}

QString DeviceFingerprint::language()
{
    try {
        const QLocale locale = m_deps.locale();
        const QString name = locale.name(); // language_TERRITORY
        const QStringList ui = locale.uiLanguages();
        // A script shows only when the locale names one ("zh-Hans-CN").
        QString script;
        if (!ui.isEmpty()) {
            const QStringList subtags = ui.first().split(QLatin1Char('-'));
            if (subtags.size() >= 2 && subtags[1].size() == 4)
                script = subtags[1];
        }
        const QString language = QLocale::languageToCode(locale.language());
        const QString country = locale.territory() == QLocale::AnyTerritory ? QString() : QLocale::territoryToCode(locale.territory());
        if (language.isEmpty() || name == QLatin1String("C"))
            return QStringLiteral("en");
        return languageTag(language, script, country);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceFingerprint] Failed to get language: ") + describe(error));
        return QStringLiteral("en");
    }
}

std::optional<QString> DeviceFingerprint::screenResolution()
{
    try {
        const std::optional<QSize> size = m_deps.viewSize ? m_deps.viewSize() : std::nullopt;
        if (!size)
            return std::nullopt;
        return formatResolution(size->width(), size->height());
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceFingerprint] Failed to get screen resolution: ") + describe(error));
        return std::nullopt;
    }
}

std::optional<QString> DeviceFingerprint::networkType()
{
    try {
        return networkTypeOf(m_deps.connectivity->activeConnectionKinds());
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[DeviceFingerprint] Failed to get network type: ") + describe(error));
        return std::nullopt;
    }
}

DeviceFingerprintData DeviceFingerprint::collect()
{
    DeviceFingerprintData data;
    data.hardwareId = hardwareIdHash();
    data.osVersion = osVersion();
    data.timezone = timezone();
    data.language = language();
    data.screenResolution = screenResolution();
    data.isEmulator = false;
    data.isRooted = false;
    return data;
}

NetworkFacts DeviceFingerprint::collectNetworkFacts()
{
    NetworkFacts facts;
    facts.networkType = networkType();
    return facts;
}

QString DeviceFingerprint::formatUtcOffset(int offsetSeconds)
{
    const int total = std::abs(offsetSeconds);
    const QString sign = offsetSeconds < 0 ? QStringLiteral("-") : QString();
    return sign + QString::number(total / 3600) + QLatin1Char(':') + QStringLiteral("%1").arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
        + QLatin1Char(':') + QStringLiteral("%1").arg(total % 60, 2, 10, QLatin1Char('0')) + QStringLiteral(".000000");
}

QString DeviceFingerprint::languageTag(const QString& language, const QString& script, const QString& country)
{
    QStringList parts { language };
    if (!script.isEmpty())
        parts << script;
    if (!country.isEmpty())
        parts << country;
    return parts.join(QLatin1Char('_'));
}

QString DeviceFingerprint::networkTypeOf(const QStringList& kinds)
{
    if (kinds.isEmpty() || kinds.contains(QLatin1String("none")))
        return QStringLiteral("none");
    if (kinds.contains(QLatin1String("vpn")))
        return QStringLiteral("vpn");
    if (kinds.contains(QLatin1String("wifi")))
        return QStringLiteral("wifi");
    if (kinds.contains(QLatin1String("mobile")))
        return QStringLiteral("cellular");
    if (kinds.contains(QLatin1String("ethernet")))
        return QStringLiteral("ethernet");
    return QStringLiteral("unknown");
}

std::optional<QString> DeviceFingerprint::formatResolution(double width, double height)
{
    if (!(width > 0) || !(height > 0))
        return std::nullopt;
    return QString::number(qint64(std::trunc(width))) + QLatin1Char('x') + QString::number(qint64(std::trunc(height)));
}
