#pragma once

// The ping card's work. First the system's ping program: four echo requests, each answer
// awaited at most 2 s, the whole run at most 12 s (a run still going then is killed). When
// it gives no latency (it could not start, ran out of time or printed none) the fallback
// makes four timed TCP connects to port 443, 500 ms apart, and writes a ping-like report.
// Also the TCP ping card's three connects.
//
// A target is handed to ping as one argument after "--", so it can never be read as an
// option; one that begins with "-" is refused before anything runs.
//
// Threads: main thread.

#include "app/presenters/tools/tcp_connect_probe.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class HostLookup;
class ProcessLauncher;

class PingTool {
public:
    struct Dependencies {
        ProcessLauncher* launcher = nullptr;
        HostLookup* lookup = nullptr;
        // One timed connect; empty: tcpConnectProbe.
        std::function<QCoro::Task<TcpProbeResult>(QString host, int port)> probe;
        Clock* clock = nullptr;
    };

    enum class TargetCheck { ok, empty, option };

    struct Outcome {
        enum class Kind { latency, report, failed, stopped };
        Kind kind = Kind::stopped;
        QString latency; // kind latency: "23 ms"
        QString text; // kind report: the fallback report; kind failed: the error's text
    };

    // The TCP ping's three attempts: the times of those that connected, the messages of those
    // that did not; stopped when the page went away between attempts.
    struct TcpingOutcome {
        QList<int> times;
        QStringList errors;
        bool stopped = false;
    };

    explicit PingTool(Dependencies deps);

    static TargetCheck checkTarget(const QString& trimmedTarget);
    // The port text of the TCP ping card: a decimal number in 1..65535, else none.
    static std::optional<int> parsePort(const QString& trimmedText);
    // The ping program's arguments for a target (Linux ping: numeric output, 4 requests, 2 s
    // per reply, end of options).
    static QStringList pingArguments(const QString& target);

    // Runs ping, then, when needed, the fallback. progress sees the fallback's report after
    // each connect; stopRequested is read before each connect (the page went away).
    QCoro::Task<Outcome> ping(QString target, std::function<void(const QString& report)> progress, std::function<bool()> stopRequested);

    // The latency printed by the ping program, or none (it could not start, timed out or
    // printed no time).
    QCoro::Task<std::optional<QString>> systemPing(QString target);

    QCoro::Task<TcpingOutcome> tcping(QString host, int port, std::function<bool()> stopRequested);

private:
    QCoro::Task<Outcome> fallback(QString target, std::function<void(const QString& report)> progress, std::function<bool()> stopRequested);
    QCoro::Task<TcpProbeResult> probe(QString host, int port);

    Dependencies m_deps;
};

// The mean of a list of milliseconds (not empty).
double meanMs(const QList<int>& times);
// "first/mean/last" of a sorted list of milliseconds, the mean with one decimal.
QString formatMeanMs(const QList<int>& sortedTimes);
