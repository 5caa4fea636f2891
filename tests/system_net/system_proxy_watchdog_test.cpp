// The system proxy watchdog's timing in virtual time: a check every 30 s while eligible, at
// most one at a time, 15 s to answer; a result other than healthy reaches the handler only
// from its second time in a row; a hanging check is reported unknown once; late results are
// dropped.

#include "app/runtime/app_error.h"
#include "app/system_net/system_proxy_watchdog.h"
#include "tests/support/case_names.h"
#include "tests/support/fixtures.h"

#include <QStringList>

#include <deque>

namespace {

// One letter per observation: H healthy, M mismatch, U unknown; '-' no report.
char letterOf(SystemProxyObservation o)
{
    switch (o) {
    case SystemProxyObservation::healthy:
        return 'H';
    case SystemProxyObservation::mismatch:
        return 'M';
    case SystemProxyObservation::unknown:
        return 'U';
    }
    return '?';
}

class WatchdogHarness {
public:
    // Each check takes the next pending completer when held, else answers the next scripted
    // outcome at once: H, M, U, or T for a check that throws.
    QString script;
    bool hold = false;
    bool eligible = true;
    int checks = 0;
    std::deque<Completer<SystemProxyObservation>> held;
    QString reports;

    SystemProxyWatchdog watchdog { [this] { return check(); }, [this](SystemProxyObservation o) { reports += QLatin1Char(letterOf(o)); },
        [this] { return eligible; } };

private:
    Future<SystemProxyObservation> check()
    {
        ++checks;
        if (hold) {
            held.emplace_back();
            return held.back().future();
        }
        const QChar next = script.isEmpty() ? QLatin1Char('H') : script.front();
        script.remove(0, 1);
        if (next == QLatin1Char('T'))
            return Future<SystemProxyObservation>::failed(
                std::make_exception_ptr(AppError(QStringLiteral("gsettings"), QStringLiteral("no bus"))));
        return Future<SystemProxyObservation>::ready(next == QLatin1Char('H') ? SystemProxyObservation::healthy
                : next == QLatin1Char('M')                                    ? SystemProxyObservation::mismatch
                                                                              : SystemProxyObservation::unknown);
    }
};

class SystemProxyWatchdogTest : public VirtualTimeTest {
protected:
    WatchdogHarness h;

    // The reports after each of the next ticks, '-' where a tick reported nothing.
    QString runTicks(int ticks)
    {
        QString perTick;
        for (int i = 0; i < ticks; ++i) {
            const int before = h.reports.size();
            advance(Duration(30000));
            perTick += h.reports.size() > before ? h.reports.mid(before) : QStringLiteral("-");
        }
        return perTick;
    }
};

struct SequenceCase {
    std::string name;
    QString outcomes; // one check per tick
    QString reported; // per tick
};

class WatchdogSequence : public SystemProxyWatchdogTest, public testing::WithParamInterface<SequenceCase> { };

} // namespace

TEST_P(WatchdogSequence, ReportsFromTheSecondNonHealthyResultInARow)
{
    const SequenceCase& c = GetParam();
    h.script = c.outcomes;
    h.watchdog.start();
    EXPECT_EQ(runTicks(c.outcomes.size()), c.reported);
    EXPECT_EQ(h.checks, c.outcomes.size());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WatchdogSequence,
    testing::Values(SequenceCase { "single_mismatch_is_not_reported", QStringLiteral("M"), QStringLiteral("-") },
        SequenceCase { "second_mismatch_is_reported", QStringLiteral("MM"), QStringLiteral("-M") },
        SequenceCase { "every_further_one_too", QStringLiteral("MMMM"), QStringLiteral("-MMM") },
        SequenceCase { "healthy_resets_the_count", QStringLiteral("MMHMHM"), QStringLiteral("-MH-H-") },
        SequenceCase { "healthy_is_always_reported", QStringLiteral("HH"), QStringLiteral("HH") },
        SequenceCase { "a_throwing_check_counts_as_unknown", QStringLiteral("TT"), QStringLiteral("-U") },
        SequenceCase { "mixed_failures_count_together", QStringLiteral("MTU"), QStringLiteral("-UU") },
        SequenceCase { "unknown_answers_count_like_mismatches", QStringLiteral("UHU"), QStringLiteral("-H-") }),
    nameFromParam);

TEST_F(SystemProxyWatchdogTest, TicksEveryThirtySecondsUntilStopped)
{
    h.watchdog.start();
    advance(Duration(29999));
    EXPECT_EQ(h.checks, 0);
    advance(Duration(1));
    EXPECT_EQ(h.checks, 1);
    advance(Duration(30000));
    EXPECT_EQ(h.checks, 2);
    h.watchdog.stop();
    EXPECT_FALSE(h.watchdog.isRunning());
    advance(Duration(90000));
    EXPECT_EQ(h.checks, 2);
    // A start begins a fresh period.
    advance(Duration(10000));
    h.watchdog.start();
    advance(Duration(29999));
    EXPECT_EQ(h.checks, 2);
    advance(Duration(1));
    EXPECT_EQ(h.checks, 3);
}

TEST_F(SystemProxyWatchdogTest, AHangingCheckIsReportedUnknownOnceAfterFifteenSecondsAndBlocksFurtherChecks)
{
    h.hold = true;
    h.watchdog.start();
    advance(Duration(30000));
    ASSERT_EQ(h.checks, 1);
    advance(Duration(14999));
    EXPECT_EQ(h.reports, QString());
    advance(Duration(1));
    EXPECT_EQ(h.reports, QStringLiteral("U"));
    advance(Duration(120000));
    EXPECT_EQ(h.checks, 1) << "no check starts beside the hanging one";
    EXPECT_EQ(h.reports, QStringLiteral("U"));

    // Its late answer is dropped; the next tick checks again.
    h.held.front().complete(SystemProxyObservation::healthy);
    EXPECT_EQ(h.reports, QStringLiteral("U"));
    EXPECT_FALSE(h.watchdog.checkInFlight());
    h.hold = false;
    h.script = QStringLiteral("M");
    advance(Duration(30000));
    EXPECT_EQ(h.checks, 2);
    EXPECT_EQ(h.reports, QStringLiteral("U"));
}

TEST_F(SystemProxyWatchdogTest, ACheckAnsweringWithinFifteenSecondsCounts)
{
    h.hold = true;
    h.watchdog.start();
    advance(Duration(30000));
    advance(Duration(14999));
    h.held.front().complete(SystemProxyObservation::mismatch);
    advance(Duration(15001));
    h.held.back().complete(SystemProxyObservation::mismatch);
    EXPECT_EQ(h.checks, 2);
    EXPECT_EQ(h.reports, QStringLiteral("M"));
}

TEST_F(SystemProxyWatchdogTest, TicksWhileIneligibleDoNothing)
{
    h.script = QStringLiteral("MMM");
    h.eligible = false;
    h.watchdog.start();
    advance(Duration(90000));
    EXPECT_EQ(h.checks, 0);
    h.eligible = true;
    EXPECT_EQ(runTicks(2), QStringLiteral("-M"));
}

TEST_F(SystemProxyWatchdogTest, AResultArrivingAfterAStopOrAChangeOfEligibilityIsDropped)
{
    h.hold = true;
    h.watchdog.start();
    advance(Duration(30000));
    h.held.front().complete(SystemProxyObservation::mismatch); // one failure in a row
    advance(Duration(30000));
    ASSERT_EQ(h.held.size(), 2u);
    h.watchdog.stop();
    EXPECT_EQ(h.watchdog.consecutiveFailures(), 0);
    h.held[1].complete(SystemProxyObservation::mismatch);
    EXPECT_EQ(h.reports, QString()) << "a result after the stop is dropped";

    // Restarted, the count starts over: one mismatch is not reported.
    h.watchdog.start();
    advance(Duration(30000));
    h.held[2].complete(SystemProxyObservation::mismatch);
    EXPECT_EQ(h.reports, QString());
    advance(Duration(30000));
    h.eligible = false;
    h.held[3].complete(SystemProxyObservation::mismatch);
    EXPECT_EQ(h.reports, QString()) << "a result after eligibility ended is dropped";
}
