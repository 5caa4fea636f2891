#include "app/log/secure_logger.h"

#include "app/log/log_record.h"
#include "app/log/log_tail.h"

#include "app/platform/crypto.h"
#include "app/runtime/worker.h"

#include <cstdio>
#include <utility>

namespace {

SecureLogger::ConsolePrintHook& consoleHook()
{
    static SecureLogger::ConsolePrintHook hook = [](const QString& line) {
        std::fputs(line.toUtf8().constData(), stderr);
        std::fputc('\n', stderr);
    };
    return hook;
}

SecureLogger::MessageTap& messageTap()
{
    static SecureLogger::MessageTap tap;
    return tap;
}

} // namespace

SecureLogger::SecureLogger()
    : m_debugFile(QString::fromLatin1(kDebugLogName), kDebugLogSizeLimit)
    , m_localFile(QString::fromLatin1(kLocalDebugLogName), kDebugLogSizeLimit)
{
}

SecureLogger::~SecureLogger()
{
    m_expiryTimer.cancel();
    wipeKey();
}

SecureLogger& SecureLogger::instance()
{
    static SecureLogger* logger = new SecureLogger; // lives until exit, like every service
    return *logger;
}

SecureLogger::ConsolePrintHook SecureLogger::setConsolePrintHook(ConsolePrintHook hook)
{
    return std::exchange(
        consoleHook(), hook ? std::move(hook) : [](const QString&) {});
}

SecureLogger::MessageTap SecureLogger::setMessageTap(MessageTap tap)
{
    return std::exchange(messageTap(), std::move(tap));
}

void SecureLogger::log(const QString& message)
{
    if (!m_hasKey)
        return; // the whole cost without a session: no time, no copy, no file
    // The session's own buffer, not a copy: nothing here can end the session mid-call.
    const QByteArray key = QByteArray::fromRawData(m_key.data(), qsizetype(m_key.size()));
    const QString line = QLatin1Char('[') + formatLogTimestampMicros(Clock::instance().wallNowMicros()) + QStringLiteral("] ") + message;
    consoleHook()(line);
    const std::optional<QString> path = m_logFile ? m_logFile : m_debugFile.file(true);
    if (!path)
        return;
    EncryptedLogFile::appendSealedTo(*path, line, key, kDebugLogSizeLimit);
}

void SecureLogger::beginSession(QByteArray key, const QString& debugToken, DebugLogSessionType type, const QDateTime& expiresAt)
{
    Q_ASSERT(key.size() == int(m_key.size()));
    if (key.size() != int(m_key.size())) {
        Crypto::wipe(key.data(), size_t(key.size()));
        return;
    }
    // A session still running ends silently first, so its expiry timer cannot end this one.
    if (m_hasKey || m_sessionType)
        disable(false, false);
    std::copy(key.cbegin(), key.cend(), m_key.begin());
    Crypto::wipe(key.data(), size_t(key.size()));
    m_hasKey = true;
    m_debugToken = debugToken;
    m_sessionType = type;
    m_pendingType.reset();
    m_generation += 1;
    m_logFile = debugLogFile(true, type == DebugLogSessionType::localDiagnostic);
    m_expiresAt = expiresAt;
    const qint64 remaining = std::max<qint64>(0, Clock::instance().wallNow().msecsTo(expiresAt));
    m_expiryTimer = Clock::instance().singleShot(Duration(remaining), this, [this] { clear(); });
    emit enabledChanged(true);
}

void SecureLogger::disable(bool notify, bool cancelPending)
{
    if (cancelPending) {
        m_enableAttempt += 1;
        m_pendingType.reset();
    }
    m_expiryTimer.cancel();
    m_expiryTimer = TimerHandle();
    m_expiresAt.reset();
    if (m_hasKey || m_sessionType)
        m_generation += 1;
    m_debugToken.reset();
    m_sessionType.reset();
    m_logFile.reset();
    wipeKey();
    setViewText(QString());
    if (notify)
        emit enabledChanged(false);
}

void SecureLogger::dropTwoFactorSession()
{
    const bool attemptInFlight = m_pendingType == DebugLogSessionType::airportTwoFactor;
    const bool sessionRunning = m_sessionType == DebugLogSessionType::airportTwoFactor;
    if (attemptInFlight) {
        m_enableAttempt += 1;
        m_pendingType.reset();
    }
    if (sessionRunning)
        disable(true, false);
}

std::optional<QString> SecureLogger::debugLogFile(bool create, bool local)
{
    return (local ? m_localFile : m_debugFile).file(create);
}

Future<QString> SecureLogger::readTail() const
{
    if (!m_hasKey || !m_logFile)
        return Future<QString>::ready(QString());
    const QString path = *m_logFile;
    QByteArray key(m_key.data(), qsizetype(m_key.size()));
    return runInWorker([path, key]() mutable {
        QString tail = LogTail::read(path, key, LogTail::kDebugLogBytes, LogTail::Decoding::utf8);
        Crypto::wipe(key);
        return tail;
    });
}

std::optional<QString> SecureLogger::currentLogPath()
{
    if (m_sessionType != DebugLogSessionType::localDiagnostic)
        return std::nullopt;
    return debugLogFile(false, true);
}

int SecureLogger::startEnableAttempt(DebugLogSessionType type)
{
    m_enableAttempt += 1;
    m_pendingType = type;
    return m_enableAttempt;
}

void SecureLogger::setViewText(const QString& text)
{
    if (text == m_viewText)
        return;
    m_viewText = text;
    emit viewTextChanged(m_viewText);
}

void SecureLogger::wipeKey()
{
    Crypto::wipe(m_key.data(), m_key.size());
    m_hasKey = false;
}

void appLog(const QString& message)
{
    if (const auto& tap = messageTap())
        tap(message);
    SecureLogger::instance().log(message);
}

void consolePrint(const QString& line)
{
    consoleHook()(line);
}
