#pragma once

#include "app/runtime/future.h"
#include "app/runtime/virtual_clock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>

#include <functional>

// Installs virtual time as the process clock for each test.
class VirtualTimeTest : public ::testing::Test {
protected:
    VirtualClock& clock() { return m_time.clock; }
    void advance(Duration by) { m_time.clock.advance(by); }

private:
    ScopedVirtualClock m_time;
};

// Points the application-data places at a fresh temporary directory for each test.
class TempAppDataTest : public ::testing::Test {
protected:
    TempAppDataTest();
    ~TempAppDataTest() override;

    QString dataDir() const { return m_dir.path(); }
    QString path(const QString& relative) const { return QDir(m_dir.path()).filePath(relative); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previousDataHome;
};

// Writes bytes to a new or emptied file; a file that cannot be opened fails the test.
void writeFile(const QString& path, const QByteArray& bytes);

// Delivers real events until ready() holds or the real-time limit passes; for tests that
// watch sockets, processes or a ticker through the objects they drive. Returns whether it held.
bool waitUntilTrue(const std::function<bool()>& ready, int limitMs = 10000);

// Delivers real events until future is ready or the real-time limit passes; for tests
// that wait on sockets, processes or workers. Returns whether the future became ready.
template <typename T> bool waitUntilReady(const Future<T>& future, int limitMs = 10000)
{
    QDeadlineTimer deadline(limitMs);
    while (!future.isReady() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return future.isReady();
}
