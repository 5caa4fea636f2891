#include "app/storage/host_binding_inputs.h"

#include "app/platform/crypto.h"
#include "app/platform/host_facts.h"
#include "app/platform/platform_services.h"

#include <QRegularExpression>

#include <functional>

namespace {

// A fact that cannot be read is absent; it never fails the derivation.
std::optional<QString> guarded(const std::function<std::optional<QString>()>& read)
{
    try {
        return read();
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

QStringList HostBindingInputs::components(Flags flags) const
{
    QStringList out;
    if (!flags.dropUdid && udid)
        out << *udid;
    if (!flags.dropHostName && hostName)
        out << *hostName;
    out << platform;
    if (flags.includeOsVersion && osVersion)
        out << *osVersion;
    if (!flags.dropHome && home)
        out << *home;
    return out;
}

QString joinLabel(const QStringList& components)
{
    return components.join(QLatin1Char(':'));
}

HostBindingInputs readHostBindingInputs(HostFacts& facts, bool withOsVersion)
{
    HostBindingInputs inputs;
    inputs.hostName = guarded([&facts] { return facts.hostName(); });
    inputs.platform = QString::fromLatin1(kHostPlatformName);
    if (withOsVersion)
        inputs.osVersion = guarded([&facts] { return facts.osVersionText(); });
    inputs.home = guarded([&facts] { return facts.homeDirectory(); });
    if (inputs.home && inputs.home->isEmpty())
        inputs.home.reset();
    return inputs;
}

QByteArray deriveHostKey(const QByteArray& label, const QByteArray& salt)
{
    return Crypto::pbkdf2HmacSha256(label, salt, kHostKeyRounds, kHostKeyBytes);
}

QString classifyHostName(const std::optional<QString>& hostName)
{
    if (!hostName)
        return QStringLiteral("none");
    if (hostName->isEmpty())
        return QStringLiteral("empty");
    const QString name = hostName->toLower();
    if (name == QLatin1String("localhost") || name == QLatin1String("localhost.localdomain"))
        return QStringLiteral("localhost");
    if (name == QLatin1String("bogon"))
        return QStringLiteral("bogon");
    if (name.endsWith(QLatin1String(".local")))
        return QStringLiteral("mdns_local");
    static const QRegularExpression ipLike(QStringLiteral(R"(\d{1,3}([-.]\d{1,3}){3})"));
    if (ipLike.match(name).hasMatch())
        return QStringLiteral("ip_like");
    if (name.contains(QLatin1Char('.')))
        return QStringLiteral("dns_fqdn");
    return QStringLiteral("bare");
}
