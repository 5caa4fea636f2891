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
    // The user texts of the view, worded by the screen side.
    struct Texts {
        QString locked = QStringLiteral("Debug logging is locked. Logs start only after the hidden gesture and 2FA verification succeed.");
        QString unknownExpiry = QStringLiteral("unknown");
        QString noLocalContent = QStringLiteral("(no local log content yet)");
    };
    // The user texts of a failed code check.
    struct VerifyErrorTexts {
        QString failed;
        QString enterCode;
    };

    struct Dependencies {
        SecureLogger* logger = nullptr; // nullptr: SecureLogger::instance()
        ErrorJournal* journal = nullptr; // nullptr: ErrorJournal::instance()
        DebugLogEnabler* enabler = nullptr; // its transport mode; nullptr: DebugLogEnabler::instance()
        std::function<bool()> chineseLocale; // the panel's language; empty: English
        std::function<Texts()> texts; // empty: the English defaults
    };

    DebugLogView();
    explicit DebugLogView(Dependencies deps);

    bool busy() const { return m_busy; }
    QString statusText() const;
    // The user text for a failed code check: the error's own text where it has one.
    static QString describeVerifyError(const std::exception_ptr& error, const VerifyErrorTexts& texts);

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
    Texts texts() const { return m_deps.texts ? m_deps.texts() : Texts {}; }
    QCoro::Task<std::optional<QString>> rebuild();

    Dependencies m_deps;
    bool m_busy = false;
};
