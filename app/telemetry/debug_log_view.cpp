/*
 * Builds the text a log panel shows, either a short status block or the joined tails of the debug
 * log and the error journal. refresh guards rebuild with the busy flag; rebuild notes the logger's
 * generation, awaits both tails, and publishes the result only if the same session is still
 * running. The logger, journal and enabler are looked up on each call, so injected ones and the
 * shared instances work alike. The static helpers, for error texts, log paths and emptying a file,
 * keep no state between calls.
 */
#include "app/telemetry/debug_log_view.h"

#include "app/log/diagnostics_errors.h"
#include "app/log/error_journal.h"
#include "app/log/secure_logger.h"
#include "app/transport/encrypted_http_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

DebugLogView::DebugLogView()
    : DebugLogView(Dependencies {})
{
}

DebugLogView::DebugLogView(Dependencies deps)
    : m_deps(std::move(deps))
{
}

SecureLogger& DebugLogView::logger() const
{
    return m_deps.logger ? *m_deps.logger : SecureLogger::instance();
}

QString DebugLogView::modeText(const SecureLogger& logger, DebugLogTransportMode mode)
{
    // The session type wins over the transport mode: a local diagnostic session shows its own text
    // even where the mode is unavailable.
    if (logger.sessionType() == DebugLogSessionType::localDiagnostic)
        return QStringLiteral("local diagnostic (plaintext in app; encrypted at rest)");
    return mode == DebugLogTransportMode::localOnly ? QStringLiteral("app logs + runtime core bridge") : QStringLiteral("unavailable");
}

QString DebugLogView::statusText() const
{
    SecureLogger& log = logger();
    if (!log.isActive())
        return texts().locked;
    DebugLogEnabler& enabler = m_deps.enabler ? *m_deps.enabler : DebugLogEnabler::instance();
    const std::optional<QString> path = sessionLogPath(log);
    QString expires = texts().unknownExpiry;
    if (const std::optional<QDateTime> at = log.expiresAt()) {
        const QDateTime local = at->toLocalTime();
        expires = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    }
    return QStringList { QStringLiteral("Log file: ") + path.value_or(QStringLiteral("(pending)")),
        QStringLiteral("Mode: ") + modeText(log, enabler.transportMode()), QStringLiteral("Encrypted: AES-GCM per record"),
        QStringLiteral("Expires: ") + expires }
        .join(QLatin1Char('\n'));
}

QString DebugLogView::describeVerifyError(const std::exception_ptr& error, const VerifyErrorTexts& texts)
{
    const QString& fallback = texts.failed;
    if (!error)
        return fallback;
    try {
        // Rethrown only to sort it by type. Handlers are tried from top to bottom, so the narrower
        // ones must stay above AppError and std::exception; a handler whose text comes out blank
        // falls through to the fallback at the end.
        std::rethrow_exception(error);
    } catch (const ArgumentError&) {
        return texts.enterCode;
    } catch (const EncryptedHttpException& e) {
        QString text = e.message().trimmed();
        // The prefixes are tried once each, in this order. "Invalid parameters:
        // EncryptedHttpException: code expired" loses both and becomes "code expired", while the
        // reverse nesting loses only the outer one.
        for (const QString& prefix : { QStringLiteral("Invalid parameters: "), QStringLiteral("EncryptedHttpException: ") })
            if (text.startsWith(prefix))
                text = text.mid(prefix.size()).trimmed();
        if (!text.isEmpty())
            return text;
    } catch (const AppError& e) {
        QString text = e.message();
        text = text.replace(QStringLiteral("Exception: "), QString()).trimmed();
        if (!text.isEmpty())
            return text;
    } catch (const std::exception& e) {
        const QString text = QString::fromUtf8(e.what()).replace(QStringLiteral("Exception: "), QString()).trimmed();
        if (!text.isEmpty())
            return text;
    } catch (...) {
    }
    return fallback;
}

std::optional<QString> DebugLogView::sessionLogPath(SecureLogger& logger)
{
    if (const std::optional<QString> local = logger.currentLogPath())
        return local;
    return logger.isActive() ? logger.logFile() : std::nullopt;
}

std::optional<QString> DebugLogView::truncateDebugLogFile(const QString& path)
{
    // An absent file is not created here: the session made it, so its absence is news.
    if (!QFileInfo::exists(path))
        return QStringLiteral("file not found: ") + path;
    QFile file(path);
    // ExistingOnly covers a file deleted between the check above and this open: the open then
    // fails with an error text instead of creating a new file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::ExistingOnly))
        return file.errorString();
    if (!file.flush())
        return file.errorString();
    file.close();
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> DebugLogView::refresh()
{
    if (m_busy)
        co_return std::nullopt;
    m_busy = true;
    std::optional<QString> shown;
    try {
        shown = co_await rebuild();
    } catch (...) {
        // The flag must be cleared on the error path too, or every later refresh would return none
        // at once.
        m_busy = false;
        throw;
    }
    m_busy = false;
    co_return shown;
}

QCoro::Task<std::optional<QString>> DebugLogView::rebuild()
{
    SecureLogger& log = logger();
    // Noted before the first wait, so that the check after the reads can tell this session from
    // one that replaced it.
    const int generation = log.generation();
    const QString path = sessionLogPath(log).value_or(QString());
    if (!log.isActive())
        co_return statusText();
    DebugLogEnabler& enabler = m_deps.enabler ? *m_deps.enabler : DebugLogEnabler::instance();
    const DebugLogTransportMode mode = enabler.transportMode();
    QStringList sections;
    if (!path.isEmpty()) {
        const QString tail = (co_await log.readTail()).trimmed();
        if (!tail.isEmpty())
            sections << QStringLiteral("== App logs ==\n") + tail;
    }
    ErrorJournal& journal = m_deps.journal ? *m_deps.journal : ErrorJournal::instance();
    const QString journalTail = (co_await journal.readTail()).trimmed();
    if (!journalTail.isEmpty())
        sections << QStringLiteral("== Error journal (always-on) ==\n") + journalTail;
    // Tested after both reads and ahead of the session check, so an unavailable mode is thrown
    // even if the session has ended meanwhile.
    if (mode == DebugLogTransportMode::unavailable)
        throw DiagnosticsStateError(QStringLiteral("invalid client transport mode"));
    if (sections.isEmpty())
        sections << texts().noLocalContent;
    // No wait lies between this check and setViewText, so the text cannot land in a session that
    // began during the reads.
    if (!log.isActive() || log.generation() != generation)
        co_return std::nullopt;
    QString text = sections.join(QStringLiteral("\n\n"));
    if (!path.isEmpty())
        text = QStringLiteral("Log file: ") + path + QStringLiteral("\n\n") + text;
    log.setViewText(text);
    co_return text;
}
