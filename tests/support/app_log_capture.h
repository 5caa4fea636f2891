#pragma once

// Collects appLog lines while it lives. appLog writes only during a debug-log session, so
// this opens one on the process's SecureLogger (ending it again at the end) and listens on
// the console hook, which sees every line the session writes.

#include "app/log/secure_logger.h"
#include "app/runtime/clock.h"

#include <QString>
#include <QStringList>

class AppLogCapture {
public:
    AppLogCapture()
    {
        listen();
        SecureLogger::instance().beginSession(
            QByteArray(32, 'k'), QStringLiteral("capture"), DebugLogSessionType::localDiagnostic, Clock::instance().wallNow().addYears(10));
    }
    ~AppLogCapture()
    {
        SecureLogger::instance().disable(false, true);
        SecureLogger::setConsolePrintHook({});
    }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    // Installs the hook again, after code that replaced it (the application's entry does).
    void listen()
    {
        SecureLogger::setConsolePrintHook([this](const QString& line) { m_lines << line; });
    }

    const QStringList& lines() const { return m_lines; }
    int count(const QString& fragment) const
    {
        int n = 0;
        for (const QString& line : m_lines)
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }
    bool contains(const QString& fragment) const { return count(fragment) > 0; }
    // The lines containing fragment, for failure messages.
    QString dump() const { return m_lines.join(QLatin1Char('\n')); }
    void clear() { m_lines.clear(); }

    // The lines without their "[timestamp] " lead, as appLog was given them.
    QStringList messages() const
    {
        QStringList out;
        for (const QString& line : m_lines) {
            const qsizetype end = line.startsWith(QLatin1Char('[')) ? line.indexOf(QStringLiteral("] ")) : -1;
            out.append(end < 0 ? line : line.mid(end + 2));
        }
        return out;
    }
    // The messages that start with prefix.
    QStringList startingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& message : messages())
            if (message.startsWith(prefix))
                out.append(message);
        return out;
    }

private:
    QStringList m_lines;
};
