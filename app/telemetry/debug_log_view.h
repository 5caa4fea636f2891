#pragma once

// The text of the Tools page's "Client Logs" card: the status while logging is locked, and
// while a session runs the view text (the log file's path, the decrypted end of the debug log
// and of the error journal), published through SecureLogger's view text. A refresh that
// outlives its session publishes nothing.
//
// Threads: main thread only. One refresh at a time (busy).

#include "app/telemetry/debug_log_enabler.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <exception>
#include <functional>

class ErrorJournal;
class SecureLogger;

class DebugLogView {
public:
    struct Dependencies {
        SecureLogger* logger = nullptr; // nullptr: SecureLogger::instance()
        ErrorJournal* journal = nullptr; // nullptr: ErrorJournal::instance()
        DebugLogEnabler* enabler = nullptr; // its transport mode; nullptr: DebugLogEnabler::instance()
        std::function<bool()> chineseLocale; // empty: English
    };

    DebugLogView();
    explicit DebugLogView(Dependencies deps);

    bool busy() const { return m_busy; }
    QString statusText() const;
    // The user text for a failed code check.
    static QString describeVerifyError(const std::exception_ptr& error, bool chinese);

    // Rebuilds the view text and answers what the panel shows now: the status text without a
    // session, the new view text, or none (a refresh was running, or the session ended or was
    // replaced meanwhile). Errors are passed on.
    QCoro::Task<std::optional<QString>> refresh();

    // The running session's log file: the local diagnostic file, else the file the session
    // writes (a two-factor session has one too, and the view shows it).
    static std::optional<QString> sessionLogPath(SecureLogger& logger);

    static QString modeText(const SecureLogger& logger, DebugLogTransportMode mode);

    // Empties the session's log file (the session goes on writing to it). Answers the failure's
    // text when the file is missing or cannot be written, none when it was emptied.
    static std::optional<QString> truncateDebugLogFile(const QString& path);

private:
    SecureLogger& logger() const;
    bool chinese() const { return m_deps.chineseLocale && m_deps.chineseLocale(); }
    QCoro::Task<std::optional<QString>> rebuild();

    Dependencies m_deps;
    bool m_busy = false;
};
