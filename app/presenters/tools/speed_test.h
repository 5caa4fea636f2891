#pragma once

// The speed test card's work: downloads from the first source that answers, for the time
// window of the chosen mode, through the local HTTP listener while a connection is up and
// direct otherwise, and reports the bytes, the time and the megabits per second. The bytes are
// counted as they arrive and none is kept. A source that fails (no connection in 6 s, no head
// in the mode's limit, a status other than 200 or 206, a body that stops for 10 s, a broken
// transfer, too little data) hands over to the next one; its error is kept for the final
// message.
//
// Threads: main thread.

#include "app/runtime/app_error.h"
#include "app/runtime/clock.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

// The errors the speed test raises itself; the card words them.
class SpeedTestError : public AppError {
public:
    static constexpr char kStatus[] = "speed_test_status";
    static constexpr char kInsufficientData[] = "speed_test_insufficient_data";

    SpeedTestError(const char* code, QString message, int status = 0)
        : AppError(QString::fromLatin1(code), std::move(message))
        , m_status(status)
    {
    }
    int status() const { return m_status; }

private:
    int m_status;
};

class SpeedTest {
public:
    enum class Mode { quick, standard, accurate };

    struct Profile {
        qint64 bytes; // asked of a source that takes a byte count
        Duration window; // how long the body is read
        Duration responseLimit; // how long the response head may take
    };

    struct Result {
        QString source; // the request URL
        qint64 bytes = 0;
        double seconds = 0;
        double megabitsPerSecond = 0;
    };

    struct Outcome {
        std::optional<Result> result;
        // Each source that failed before the one that answered (all of them when none did).
        QList<std::pair<QString, std::exception_ptr>> failures;
    };

    struct Dependencies {
        // Whether a connection is up; its HTTP listener's port (read when a request is sent).
        std::function<bool()> connected;
        std::function<int()> proxyPort;
        Clock* clock = nullptr;
    };

    static constexpr Duration kConnectLimit = std::chrono::seconds(6);
    static constexpr Duration kIdleLimit = std::chrono::seconds(10);

    explicit SpeedTest(Dependencies deps);

    static Profile profileOf(Mode mode);
    // The source with "{bytes}" replaced by the profile's byte count.
    static QString requestUrl(const QString& source, const Profile& profile);

    // Tries the sources in order. stopRequested is read before each chunk is counted (the
    // page went away); reading then ends and the result is computed from what was read.
    QCoro::Task<Outcome> run(Mode mode, QStringList sources, std::function<bool()> stopRequested);

    // One source: throws on any failure.
    QCoro::Task<Result> download(QString url, Profile profile, std::function<bool()> stopRequested, std::function<int()> proxyPort);

private:
    Dependencies m_deps;
};
