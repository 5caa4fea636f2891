#pragma once

// Runs a debug-log session for as long as it lives and collects what appLog writes, without
// the timestamp, so tests can assert on the application's log lines.

#include "app/diagnostics/secure_logger.h"
#include "app/runtime/clock.h"

#include <QStringList>

class AppLogCapture {
public:
    AppLogCapture()
    {
        SecureLogger::setConsolePrintHook([this](const QString& line) {
            const qsizetype end = line.startsWith(QLatin1Char('[')) ? line.indexOf(QStringLiteral("] ")) : -1;
            m_lines.append(end < 0 ? line : line.mid(end + 2));
        });
        SecureLogger::instance().beginSession(QByteArray(32, '\x5a'), QStringLiteral("test-capture"), DebugLogSessionType::localDiagnostic,
            Clock::instance().wallNow().addYears(1));
    }
    ~AppLogCapture()
    {
        SecureLogger::instance().disable(false, true);
        SecureLogger::setConsolePrintHook({});
    }
    AppLogCapture(const AppLogCapture&) = delete;
    AppLogCapture& operator=(const AppLogCapture&) = delete;

    const QStringList& lines() const { return m_lines; }
    void clear() { m_lines.clear(); }
    // How many lines contain fragment.
    int count(const QString& fragment) const
    {
        int n = 0;
        for (const QString& line : m_lines)
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }
    // The lines that start with prefix.
    QStringList startingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& line : m_lines)
            if (line.startsWith(prefix))
                out.append(line);
        return out;
    }

private:
    QStringList m_lines;
};
