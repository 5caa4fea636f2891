/*
 * Decides whether this start is the only one, and carries a later start's request to the instance
 * already running. A start calls acquire() first; the one that gets the lock can go on to
 * listen(), whose socket hands its connections to serve(), while a duplicate calls
 * activateRunningInstance() and blocks for a one-line reply. Both sides build the socket path from
 * their own options, so they meet only when name and directory agree.
 */
#include "runner/single_instance_guard.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

namespace {

// A later start's request, one item per line: "activate", "link <percent-encoded>"..., "end".
constexpr char kActivate[] = "activate";
constexpr char kLinkPrefix[] = "link ";
constexpr char kEnd[] = "end";
constexpr char kActivated[] = "activated";
constexpr char kNoWindow[] = "no-window";
// Bounds what one connection can make us buffer: 64 * 1024 is 65536 bytes, and a request of 65537
// is dropped even if its "end" has come.
constexpr qsizetype kMaxRequestBytes = 64 * 1024;

} // namespace

SingleInstanceGuard::SingleInstanceGuard(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (m_options.directory.isEmpty())
        m_options.directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!m_options.sleep)
        m_options.sleep = [](int ms) { QThread::msleep(ms); };
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

QString SingleInstanceGuard::socketPath() const
{
    return QDir(m_options.directory).filePath(m_options.name);
}

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire()
{
    // The lock file is opened with O_CREAT, which makes no directories, so the directory has to
    // exist first.
    QDir().mkpath(m_options.directory);
    m_lock = std::make_unique<SessionLock>(socketPath() + QStringLiteral(".lock"));
    m_attempts = 1;
    SessionLock::Result result = m_lock->tryAcquire();
    if (result == SessionLock::Result::Acquired)
        return Outcome::OnlyInstance;
    if (result == SessionLock::Result::Failed)
        return Outcome::Unguarded; // cannot make a lock at all: start without a guard

    // The first retry comes at once and the others wait before trying, so 30 retries at 100 ms
    // make 31 tries and 29 waits, 2.9 s of sleep. With retries at 0 a held lock is Duplicate
    // straight away.
    for (int retry = 1; retry <= m_options.retries; ++retry) {
        if (retry > 1)
            m_options.sleep(m_options.retryDelayMs);
        ++m_attempts;
        result = m_lock->tryAcquire();
        if (result == SessionLock::Result::Acquired)
            return Outcome::OnlyInstance;
        if (result == SessionLock::Result::Failed) {
            qDebug("[Brammoric] lock failed during retry, failing open");
            return Outcome::Unguarded;
        }
    }
    return Outcome::Duplicate;
}

bool SingleInstanceGuard::listen(std::function<bool(const QStringList& links)> onActivate)
{
    m_onActivate = std::move(onActivate);
    QLocalServer::removeServer(socketPath()); // left behind by a crashed instance; we hold the lock
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(socketPath()))
        return false;
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server.nextPendingConnection())
            serve(socket);
    });
    return true;
}

void SingleInstanceGuard::serve(QLocalSocket* socket)
{
    // A request may arrive in several reads, so its bytes gather here until an "end" line is seen;
    // the lambda's copy of the pointer keeps the buffer alive between reads.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        if (buffer->size() > kMaxRequestBytes) {
            socket->abort();
            return;
        }
        const QList<QByteArray> lines = buffer->split('\n');
        if (!lines.contains(QByteArray(kEnd)))
            return;
        if (lines.value(0) != kActivate) {
            socket->abort();
            return;
        }
        QStringList links;
        for (const QByteArray& line : lines) {
            // sizeof counts the terminating null, so 6 - 1 skips the five characters of "link ".
            if (line.startsWith(kLinkPrefix))
                links << QUrl::fromPercentEncoding(line.mid(int(sizeof(kLinkPrefix)) - 1));
        }
        const bool activated = m_onActivate && m_onActivate(links);
        socket->write(QByteArray(activated ? kActivated : kNoWindow) + '\n');
        socket->flush();
        socket->disconnectFromServer();
    });
}

SingleInstanceGuard::Activation SingleInstanceGuard::activateRunningInstance(const QStringList& links, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    // Each wait below gets the whole timeout again, so the call can block for longer than
    // timeoutMs in total.
    if (!socket.waitForConnected(timeoutMs))
        return Activation::NoWindow;
    QByteArray request = QByteArray(kActivate) + '\n';
    // Percent-encoding turns a newline inside a link into %0A, so a link cannot break its line or
    // pass for "end".
    for (const QString& link : links)
        request += kLinkPrefix + QUrl::toPercentEncoding(link) + '\n';
    request += QByteArray(kEnd) + '\n';
    socket.write(request);
    if (!socket.waitForBytesWritten(timeoutMs))
        return Activation::NoWindow;
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(timeoutMs))
        reply += socket.readAll();
    return reply.startsWith(kActivated) ? Activation::WindowActivated : Activation::NoWindow;
}
