#pragma once

// The state of a debug-log session and the application log that writes only while one runs.
// The session key lives in exactly one buffer of this object and is zeroed when the session
// ends; it is never stored.
//
// Threads: main thread only. enabledChanged is emitted synchronously from beginSession()
// (true) and from disable(notify = true) (false); viewTextChanged whenever the view text changes.

#include "app/log/debug_log_session_type.h"
#include "app/log/encrypted_log_file.h"
#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <QDateTime>
#include <QObject>

#include <array>
#include <functional>
#include <optional>

class SecureLogger : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kDebugLogSizeLimit = 2 * 1024 * 1024;
    static constexpr char kDebugLogName[] = "debug.log.enc";
    static constexpr char kLocalDebugLogName[] = "debug.local.log.enc";

    SecureLogger();
    ~SecureLogger() override;

    static SecureLogger& instance();

    // Where console lines go; the application's entry installs a hook that drops them.
    // Returns the hook it replaced.
    using ConsolePrintHook = std::function<void(const QString& line)>;
    static ConsolePrintHook setConsolePrintHook(ConsolePrintHook hook);

    // Sees every appLog message, session or not, before the session's file does; lets tests
    // assert on log lines. An empty tap removes it; returns the one it replaced.
    using MessageTap = std::function<void(const QString& message)>;
    static MessageTap setMessageTap(MessageTap tap);

    // The body of appLog: one "twlog1" record in the session's file, or nothing at all
    // without a session. Never fails towards the caller.
    void log(const QString& message);

    // Installs a started session (the last step of enabling one): takes the key, opens the
    // session's file, arms the expiry timer and announces true. A session still running is
    // disabled first without notification.
    void beginSession(QByteArray key, const QString& debugToken, DebugLogSessionType type, const QDateTime& expiresAt);

    void disable(bool notify, bool cancelPending);
    void clear() { disable(true, true); }
    void dropTwoFactorSession();

    std::optional<QString> debugLogFile(bool create, bool local = false);
    // The session's own records from the last 192 KiB of its file, read on a worker; "" without
    // a session or on any error.
    Future<QString> readTail() const;
    std::optional<QString> currentLogPath();

    bool isActive() const { return m_hasKey && m_sessionType.has_value(); }
    int generation() const { return m_generation; }
    int enableAttempt() const { return m_enableAttempt; }
    std::optional<DebugLogSessionType> sessionType() const { return m_sessionType; }
    std::optional<DebugLogSessionType> pendingType() const { return m_pendingType; }
    std::optional<QString> debugToken() const { return m_debugToken; }
    std::optional<QString> logFile() const { return m_logFile; }
    std::optional<QDateTime> expiresAt() const { return m_expiresAt; }
    const QString& viewText() const { return m_viewText; }

    // For the enable flow: a new attempt and the type it is for.
    int startEnableAttempt(DebugLogSessionType type);
    void clearPendingType() { m_pendingType.reset(); }
    void setViewText(const QString& text);

    // The session key's own buffer, for checking that it is wiped.
    const char* keyStorageForTests() const { return m_key.data(); }

signals:
    void enabledChanged(bool enabled);
    void viewTextChanged(const QString& text);

private:
    void wipeKey();

    std::array<char, 32> m_key {};
    bool m_hasKey = false;
    std::optional<QString> m_debugToken;
    std::optional<DebugLogSessionType> m_sessionType;
    std::optional<QString> m_logFile;
    int m_generation = 0;
    std::optional<QDateTime> m_expiresAt;
    TimerHandle m_expiryTimer;
    int m_enableAttempt = 0;
    std::optional<DebugLogSessionType> m_pendingType;
    QString m_viewText;
    EncryptedLogFile m_debugFile;
    EncryptedLogFile m_localFile;
};

// The one application log function; the message starts with a "[Component] " tag.
void appLog(const QString& message);

// The console printer ("[Main]", "[Tray]" lines): silent once the entry switched it off.
void consolePrint(const QString& line);
