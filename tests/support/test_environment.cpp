#include "tests/support/test_environment.h"

#include <QDir>
#include <QFile>

std::unique_ptr<QTemporaryDir> prepareTestEnvironment()
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    auto home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/velmora-test-home-XXXXXX"));
    if (!home->isValid())
        return nullptr;
    qputenv("HOME", home->path().toUtf8());
    qputenv("XDG_DATA_HOME", (home->path() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home->path() + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home->path() + QStringLiteral("/.cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (home->path() + QStringLiteral("/runtime")).toUtf8());
    QDir().mkpath(home->path() + QStringLiteral("/runtime"));
    QFile::setPermissions(
        home->path() + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return home;
}
