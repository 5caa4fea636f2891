/*
 * Gathers log text from three sources into one list for its lifetime: the Qt message handler, the
 * logger's message tap and its console print hook. Construction installs all three and keeps what
 * was there before, and destruction puts those back in reverse order. Since a single static
 * pointer routes the Qt messages, only one instance should live at a time.
 */
#pragma once

// Collects the application-log and console lines (and any Qt message) written while it
// lives, so tests can assert on log lines.

#include "app/log/secure_logger.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogCapture {
public:
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
        m_previousTap = SecureLogger::setMessageTap([this](const QString& line) { m_lines.append(line); });
        m_previousConsole = SecureLogger::setConsolePrintHook([this](const QString& line) { m_lines.append(line); });
    }
    ~LogCapture()
    {
        SecureLogger::setConsolePrintHook(std::move(m_previousConsole));
        SecureLogger::setMessageTap(std::move(m_previousTap));
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const QStringList& lines() const { return m_lines; }
    int count(const QString& fragment) const
    {
        // Counts matching lines, not occurrences: a line holding the fragment twice adds one.
        int n = 0;
        for (const QString& line : m_lines)
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }

private:
    // Static because Qt takes a plain function pointer, so the instance is reached through
    // s_current.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (s_current)
            s_current->m_lines.append(message);
    }

    static inline LogCapture* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    SecureLogger::MessageTap m_previousTap;
    SecureLogger::ConsolePrintHook m_previousConsole;
    QStringList m_lines;
};
