#pragma once

// Copies the core's own text log into the application log while a debug-log session is
// open: every second one pass reads what the core appended (at most 256 KiB; a backlog
// above 4 MiB is skipped down to its last 256 KiB), and hands each whole line to the line
// handler. A trailing partial line waits for the next pass; it is kept as bytes, so a
// character split across two reads is decoded whole.
//
// A pass works only while its ticket is current: a restart, a stop or a new debug-log
// session makes the pass of the earlier one end at its next step.
//
// Threads: main thread; the file is read on workers.

#include "app/runtime/clock.h"
#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class SecureLogger;

struct CoreLogSyncTicket {
    int bridgeGeneration = 0;
    int loggerGeneration = 0;
    int sequence = 0;
    bool sessionOpen = false;

    bool operator==(const CoreLogSyncTicket&) const = default;
};

class CoreLogBridge {
public:
    static constexpr qint64 kReadLimit = 256 * 1024;
    static constexpr qint64 kBacklogLimit = 4 * 1024 * 1024;

    // onLine gets each line without its line end and trailing white space.
    CoreLogBridge(SecureLogger& logger, std::function<void(const QString& line)> onLine);
    ~CoreLogBridge();
    CoreLogBridge(const CoreLogBridge&) = delete;
    CoreLogBridge& operator=(const CoreLogBridge&) = delete;

    void setLogPath(const QString& path) { m_logPath = path; }
    const QString& logPath() const { return m_logPath; }

    // Arms the 1 s pass; with restart, from the file's present end (older lines are never replayed).
    void start(bool restart);
    // Ends the passes: one last pass while a session is open, then the timer goes.
    void stop();
    // Forgets the position and the partial line.
    void reset();
    // One pass; completes when it ended.
    Future<void> pass();

    bool isRunning() const { return m_timer.isActive(); }
    // A pass is out (its file work on a worker).
    bool passInFlight() const { return m_reading; }
    qint64 offset() const { return m_offset; }
    bool sessionOpen() const;

private:
    QCoro::Task<void> passTask();
    bool current(const CoreLogSyncTicket& ticket) const;

    SecureLogger& m_logger;
    std::function<void(const QString&)> m_onLine;
    QString m_logPath;
    TimerHandle m_timer;
    qint64 m_offset = 0;
    QByteArray m_carry;
    bool m_reading = false;
    int m_generation = 0;
    int m_sequence = 0;
    std::optional<CoreLogSyncTicket> m_ticket;
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
