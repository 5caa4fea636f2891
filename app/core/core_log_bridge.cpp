#include "app/core/core_log_bridge.h"

#include "app/log/secure_logger.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

namespace {

struct FileState {
    bool exists = false;
    qint64 length = 0;
};

struct ReadResult {
    QByteArray bytes;
    QString error;
};

FileState statFile(const QString& path)
{
    const QFileInfo info(path);
    return { info.exists() && info.isFile(), info.exists() ? info.size() : 0 };
}

ReadResult readFile(const QString& path, qint64 offset, qint64 count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return { {}, file.errorString() };
    if (!file.seek(offset))
        return { {}, file.errorString() };
    ReadResult result;
    result.bytes = file.read(count);
    if (file.error() != QFileDevice::NoError)
        result.error = file.errorString();
    return result;
}

} // namespace

CoreLogBridge::CoreLogBridge(SecureLogger& logger, std::function<void(const QString&)> onLine)
    : m_logger(logger)
    , m_onLine(std::move(onLine))
{
}

CoreLogBridge::~CoreLogBridge()
{
    m_timer.cancel();
}

bool CoreLogBridge::sessionOpen() const
{
    return m_logger.isActive();
}

void CoreLogBridge::start(bool restart)
{
    if (m_logPath.isEmpty() || (m_timer.isActive() && !restart))
        return;
    ++m_generation;
    if (restart) {
        const QFileInfo info(m_logPath);
        m_offset = info.exists() ? info.size() : 0;
        m_carry.clear();
    }
    if (!m_timer.isActive()) {
        std::weak_ptr<int> alive = m_lifetime;
        m_timer = Clock::instance().periodic(Duration(1000), [this, alive] {
            if (!alive.expired())
                spawn(pass(), QStringLiteral("core log bridge pass"));
        });
    }
}

void CoreLogBridge::stop()
{
    ++m_generation;
    if (sessionOpen())
        spawn(pass(), QStringLiteral("core log bridge last pass"));
    m_timer.cancel();
}

void CoreLogBridge::reset()
{
    m_offset = 0;
    m_carry.clear();
}

bool CoreLogBridge::current(const CoreLogSyncTicket& ticket) const
{
    return m_ticket && *m_ticket == ticket && ticket.bridgeGeneration == m_generation && ticket.loggerGeneration == m_logger.generation()
        && ticket.sequence == m_sequence && ticket.sessionOpen && sessionOpen();
}

Future<void> CoreLogBridge::pass()
{
    return toFuture(passTask());
}

QCoro::Task<void> CoreLogBridge::passTask()
{
    if (!sessionOpen() || m_logPath.isEmpty())
        co_return;
    if (m_reading) {
        // A stale ticket does not block a new pass.
        if (!m_ticket)
            co_return;
        if (m_ticket->bridgeGeneration == m_generation && m_ticket->loggerGeneration == m_logger.generation() && m_ticket->sessionOpen)
            co_return;
    }
    ++m_sequence;
    const CoreLogSyncTicket ticket { m_generation, m_logger.generation(), m_sequence, sessionOpen() };
    m_ticket = ticket;
    m_reading = true;
    std::weak_ptr<int> alive = m_lifetime;
    auto finish = [this, alive, ticket] {
        if (!alive.expired() && m_ticket && *m_ticket == ticket) {
            m_ticket.reset();
            m_reading = false;
        }
    };

    const QString path = m_logPath;
    // Awaited through named Futures: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.
    Future<FileState> statting = runInWorker([path] { return statFile(path); });
    const FileState state = co_await statting;
    if (alive.expired())
        co_return;
    if (!current(ticket) || !state.exists) {
        finish();
        co_return;
    }
    if (state.length < m_offset) {
        // Truncated or replaced: start over at its beginning.
        m_offset = 0;
        m_carry.clear();
    }
    if (state.length == m_offset) {
        finish();
        co_return;
    }
    const qint64 backlog = state.length - m_offset;
    qint64 count = std::min(backlog, kReadLimit);
    if (backlog > kBacklogLimit) {
        m_offset = state.length - kReadLimit;
        m_carry.clear();
        appLog(QStringLiteral("[KilnCore] Core log bridge skipped oversized backlog (") + QString::number(backlog - kReadLimit)
            + QStringLiteral(" bytes)"));
        count = kReadLimit;
    }
    const qint64 offset = m_offset;
    Future<ReadResult> reading = runInWorker([path, offset, count] { return readFile(path, offset, count); });
    const ReadResult read = co_await reading;
    if (alive.expired())
        co_return;
    if (!current(ticket)) {
        finish();
        co_return;
    }
    if (!read.error.isEmpty()) {
        appLog(QStringLiteral("[KilnCore] Core log bridge read failed: ") + read.error);
        finish();
        co_return;
    }
    m_offset += read.bytes.size();
    QByteArray text = m_carry + read.bytes;
    m_carry.clear();
    QList<QByteArray> pieces = text.split('\n');
    if (!text.endsWith('\n'))
        m_carry = pieces.takeLast();
    for (const QByteArray& piece : pieces) {
        // Only trailing white space goes; the line keeps its indentation.
        QString kept = QString::fromUtf8(piece);
        while (!kept.isEmpty() && kept.back().isSpace())
            kept.chop(1);
        if (kept.isEmpty())
            continue;
        m_onLine(kept);
        if (alive.expired())
            co_return;
        if (!current(ticket))
            break;
    }
    finish();
}
