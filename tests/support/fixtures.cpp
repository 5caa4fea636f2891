#include "tests/support/fixtures.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

TempAppDataTest::TempAppDataTest()
    : m_previousDataHome(qgetenv("XDG_DATA_HOME"))
{
    qputenv("XDG_DATA_HOME", m_dir.path().toUtf8());
}

TempAppDataTest::~TempAppDataTest()
{
    qputenv("XDG_DATA_HOME", m_previousDataHome);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

bool waitUntilTrue(const std::function<bool()>& ready, int limitMs)
{
    QDeadlineTimer deadline(limitMs);
    while (!ready()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
