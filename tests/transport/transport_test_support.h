#pragma once

#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/transport/socket_connector.h"
#include "app/transport/transport_log.h"
#include "tests/support/fixtures.h"

#include <QFile>
#include <QMap>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

inline QString fixturePath(const QString& name)
{
    return QStringLiteral(TRANSPORT_FIXTURES "/") + name;
}

inline QSslConfiguration testTlsConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(fixturePath(QStringLiteral("ca.pem"))));
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

// Delivers real events until the condition holds or the limit passes.
inline bool waitFor(const std::function<bool()>& condition, int limitMs = 5000)
{
    QDeadlineTimer deadline(limitMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    return condition();
}

// Runs a task to its end on real events; rethrows its error.
template <typename T> T awaitTask(QCoro::Task<T> task, int limitMs = 15000)
{
    Future<T> future = toFuture(std::move(task));
    if (!waitUntilReady(future, limitMs))
        throw std::runtime_error("task did not finish in time");
    if constexpr (std::is_void_v<T>)
        future.result();
    else
        return future.result();
}

// Collects the transport's log lines for the scope.
class LogCapture {
public:
    LogCapture()
    {
        m_previous = TransportLog::setSink([this](const QString& line) { lines.append(line); });
    }
    ~LogCapture() { TransportLog::setSink(m_previous); }

    int count(const QString& fragment) const
    {
        int n = 0;
        for (const QString& line : lines)
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }

    QStringList lines;

private:
    TransportLog::Sink m_previous;
};

// A connector that resolves names from a table (anything else is returned as given)
// and trusts the test CA.
inline std::unique_ptr<SocketConnector> makeTestConnector(
    QMap<QString, QStringList> names = { { QStringLiteral("localhost"), { QStringLiteral("127.0.0.1") } } },
    SocketConnector::ConnectOne connectOne = {})
{
    return std::make_unique<SocketConnector>(
        [names](QString host) -> QCoro::Task<QStringList> { co_return names.value(host, QStringList { host }); },
        [] { return testTlsConfiguration(); }, std::move(connectOne));
}
