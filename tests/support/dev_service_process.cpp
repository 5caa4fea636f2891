/*
 * Starts a service process in a temporary state directory and waits for its ports file, then
 * builds origins, file paths and control requests from the ports read there. The constructor does
 * all the startup, so a caller checks started() before using the rest. Control calls block by
 * spinning the Qt event loop, which means other queued events run during them.
 */
#include "tests/support/dev_service_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <csignal>

#include <sys/prctl.h>

DevServiceProcess::DevServiceProcess(const QString& binary, const QStringList& extraArguments)
{
    // The service's error output goes straight to the test's own, so its messages show in the test
    // log.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that dies must not leave its service behind.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start(binary, QStringList { QStringLiteral("--state-dir"), m_dir.filePath(QStringLiteral("state")) } + extraArguments);
    const QString portsFile = stateFile(QStringLiteral("ports.json"));
    QDeadlineTimer deadline(20000);
    // Pumping events lets QProcess notice an early exit, which ends the wait before the 20 seconds
    // are up.
    while (!QFile::exists(portsFile) && !deadline.hasExpired() && m_process.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    QFile file(portsFile);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Text that does not parse becomes an empty object, and m_started then stays false.
    m_ports = parseJson(file.readAll()).value_or(Json::object());
    m_started = m_ports.contains("control");
}

DevServiceProcess::~DevServiceProcess()
{
    // SIGTERM comes first so the service can shut down itself; after five seconds it is killed,
    // and the last wait reaps it.
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    m_process.waitForFinished(2000);
}

int DevServiceProcess::port(const char* name) const
{
    return m_ports.value(name, 0);
}

QString DevServiceProcess::apiOrigin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port("api"));
}

QStringList DevServiceProcess::origins() const
{
    QStringList all { apiOrigin() };
    // With api 4001 and middleware [4002, 4003] this gives three origins, the API first.
    for (const Json& p : m_ports.value("middleware", Json::array()))
        all.append(QStringLiteral("https://127.0.0.1:%1").arg(p.get<int>()));
    return all;
}

QString DevServiceProcess::stateFile(const QString& name) const
{
    return m_dir.filePath(QStringLiteral("state/") + name);
}

Json DevServiceProcess::control(const QString& method, const QString& path, const Json& body) const
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port("control")) + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray data = compactJson(body);
    QNetworkReply* reply = manager.sendCustomRequest(request, method.toLatin1(), data);
    QDeadlineTimer deadline(10000);
    // A reply still unfinished after 10 seconds usually has no body, so the result is the "no
    // answer" object. The HTTP status is not looked at: a JSON error body is returned as it came.
    while (!reply->isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return parseJson(answer).value_or(Json { { "error", "no answer" } });
}

Json DevServiceProcess::openSession(const QString& deviceId) const
{
    return control(QStringLiteral("POST"), QStringLiteral("/control/sessions"), Json { { "device_id", deviceId.toStdString() } });
}

Json DevServiceProcess::openSession(const QString& deviceId, const QString& accountOwner) const
{
    return control(QStringLiteral("POST"), QStringLiteral("/control/sessions"),
        Json { { "device_id", deviceId.toStdString() }, { "account_owner", accountOwner.toStdString() } });
}

QByteArray DevServiceProcess::sessionKey(const Json& session) const
{
    // A session without "aes_key" gives an empty key.
    return QByteArray::fromBase64(QByteArray::fromStdString(session.value("aes_key", std::string())));
}

void DevServiceProcess::exportDeveloperConfiguration() const
{
    // The variables are process-wide, so they must be set before the client reads its
    // configuration.
    qputenv("VELMORA_DEV_CA_FILE", caFile().toUtf8());
    qputenv("VELMORA_DEV_BOOTSTRAP_ORIGINS", origins().join(QLatin1Char(',')).toUtf8());
    qputenv("VELMORA_DEV_TRANSPORT_KEY", stateFile(QStringLiteral("transport_public_key.b64")).toUtf8());
    qputenv("VELMORA_DEV_TRANSPORT_DOCUMENT", stateFile(QStringLiteral("transport_builtin.b64")).toUtf8());
}
