#include "app/platform/host_facts.h"

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

namespace {

std::optional<QString> nonEmpty(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

class LinuxHostFacts final : public HostFacts {
public:
    std::optional<QString> machineId() const override
    {
        // systemd's file first; older systems keep the same id only under dbus.
        for (const char* path : { "/etc/machine-id", "/var/lib/dbus/machine-id" }) {
            QFile file(QString::fromLatin1(path));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QString id = QString::fromLatin1(file.read(128)).trimmed().toLower();
            static const QRegularExpression valid(QStringLiteral("^[0-9a-f]{32}$"));
            if (valid.match(id).hasMatch() && id != QString(32, QLatin1Char('0')))
                return id;
        }
        return std::nullopt;
    }

    std::optional<QString> hostName() const override { return nonEmpty(QSysInfo::machineHostName()); }

    std::optional<QString> homeDirectory() const override
    {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty())
            return std::nullopt;
        return home;
    }

    // The distribution's name and version, not the kernel's: a kernel update must not
    // change a label that keys are derived from.
    std::optional<QString> osVersionText() const override { return nonEmpty(QSysInfo::prettyProductName()); }
};

} // namespace

HostFacts& HostFacts::system()
{
    static LinuxHostFacts facts;
    return facts;
}
