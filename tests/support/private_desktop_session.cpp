#include "tests/support/private_desktop_session.h"

#include <QDir>
#include <QFile>

PrivateDesktopSession::PrivateDesktopSession()
{
    if (!m_home.isValid())
        return;
    QDir().mkpath(configDir());
    QDir().mkpath(m_home.path() + QStringLiteral("/runtime"));
    QFile::setPermissions(
        m_home.path() + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setEnvironment("HOME", m_home.path().toUtf8());
    setEnvironment("XDG_CONFIG_HOME", configDir().toUtf8());
    setEnvironment("XDG_RUNTIME_DIR", (m_home.path() + QStringLiteral("/runtime")).toUtf8());
    setEnvironment("GSETTINGS_BACKEND", "dconf");
    setEnvironment("DBUS_SESSION_BUS_ADDRESS", QByteArray());

    m_bus.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    m_bus.start(
        QStringLiteral("dbus-daemon"), { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    if (!m_bus.waitForStarted(10000))
        return;
    QByteArray address;
    while (!address.contains('\n') && m_bus.waitForReadyRead(10000))
        address += m_bus.readAllStandardOutput();
    address = address.trimmed();
    if (address.isEmpty())
        return;
    setEnvironment("DBUS_SESSION_BUS_ADDRESS", address);
    m_ready = true;
}

PrivateDesktopSession::~PrivateDesktopSession()
{
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.terminate();
        if (!m_bus.waitForFinished(5000)) {
            m_bus.kill();
            m_bus.waitForFinished(5000);
        }
    }
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

void PrivateDesktopSession::setEnvironment(const QByteArray& name, const QByteArray& value)
{
    if (!m_saved.contains(name))
        m_saved.insert(
            name, qEnvironmentVariableIsSet(name.constData()) ? std::optional<QByteArray>(qgetenv(name.constData())) : std::nullopt);
    if (value.isNull())
        qunsetenv(name.constData());
    else
        qputenv(name.constData(), value);
}

QString PrivateDesktopSession::run(const QString& program, const QStringList& arguments, bool* ok) const
{
    QProcess process;
    process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    process.start(program, arguments);
    const bool finished = process.waitForFinished(20000);
    const bool good = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok)
        *ok = good;
    QString out = QString::fromUtf8(process.readAllStandardOutput());
    if (out.endsWith(QLatin1Char('\n')))
        out.chop(1);
    return out;
}

QString PrivateDesktopSession::gsettingsGet(const QString& schema, const QString& key) const
{
    return run(QStringLiteral("gsettings"), { QStringLiteral("get"), schema, key }).trimmed();
}

void PrivateDesktopSession::gsettingsSet(const QString& schema, const QString& key, const QString& value) const
{
    run(QStringLiteral("gsettings"), { QStringLiteral("set"), schema, key, value });
}

QString PrivateDesktopSession::kreadconfig(const QString& key) const
{
    return run(QStringLiteral("kreadconfig5"),
        { QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"), QStringLiteral("Proxy Settings"),
            QStringLiteral("--key"), key });
}

void PrivateDesktopSession::kwriteconfig(const QString& key, const QString& value) const
{
    run(QStringLiteral("kwriteconfig5"),
        { QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"), QStringLiteral("Proxy Settings"),
            QStringLiteral("--key"), key, value });
}
