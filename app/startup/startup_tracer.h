#pragma once

// The start-up timeline: named phases with the milliseconds since the start, the last 120
// lines, a 25 s watchdog that reports a start that never completed, and the path by which
// start-up issues become crash records carrying the timeline.
//
// Threads: main thread only. The watchdog fires on the main event loop; complete() cancels
// it synchronously, so a completed start-up never reports a time-out.

#include "app/runtime/clock.h"
#include "app/runtime/json.h"
#include "app/startup/crash_record_sink.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>

class StartupTracer {
public:
    static constexpr int kMaxLines = 120;
    static constexpr int kReportTextLimit = 2048;
    static constexpr Duration kWatchdog = std::chrono::seconds(25);

    struct Neighbours {
        Clock* clock = nullptr; // default: the process clock
        std::function<Future<void>(const CrashRecordRequest&)> recordCrash; // default: CrashRecordSink
        std::function<void(const QString&)> breadcrumb; // default: Breadcrumbs::recordState
        std::function<void(const QString&)> log; // default: consolePrint and appLog
    };

    StartupTracer();
    explicit StartupTracer(Neighbours neighbours);
    static StartupTracer& instance();

    void begin();
    void mark(const QString& phase, const QString& detail = {});
    void complete(const QString& phase);

    // Completes when the crash record is written; its failure reaches the caller.
    Future<void> reportIssue(const QString& message, const QString& code, const Json& extra = Json::object(),
        std::exception_ptr error = nullptr, const QString& stack = {});

    QString timelineText() const;
    static QString truncateReportText(const QString& text);
    // "<ms padded to 5 digits> ms | <phase>[ | <detail>]"
    static QString formatLine(qint64 elapsedMs, const QString& phase, const QString& detail);

    const QStringList& lines() const { return m_lines; }
    QString currentPhase() const { return m_currentPhase; }
    bool isBegun() const { return m_begun; }
    bool isCompleted() const { return m_completed; }
    qint64 elapsedMs() const;

private:
    Neighbours m_neighbours;
    std::optional<Duration> m_startedAt;
    QStringList m_lines;
    TimerHandle m_watchdog;
    QString m_currentPhase = QStringLiteral("boot");
    bool m_begun = false;
    bool m_completed = false;
    bool m_timeoutReported = false;
};
