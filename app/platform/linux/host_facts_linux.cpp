#include "app/platform/host_facts.h"

#include <QFile>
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
            if (isMachineIdText(id))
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

// A plain check rather than a regular expression: the key prefetch reads the id while the
// process is still loading libraries, and a first regular-expression match there waited
// until the loader was done.
bool isMachineIdText(const QString& text)
{
    if (text.size() != 32 || text == QString(32, QLatin1Char('0')))
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

HostFacts& HostFacts::system()
{
    static LinuxHostFacts facts;
    return facts;
}
