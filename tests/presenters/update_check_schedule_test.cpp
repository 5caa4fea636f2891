#include "app/presenters/update_check_schedule.h"

#include "tests/support/drive.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class UpdateCheckScheduleTest : public VirtualTimeTest {
protected:
    void build()
    {
        UpdateCheckSchedule::Neighbours n;
        n.clock = &clock();
        n.checkUpdate = [this] {
            ++checks;
            return Future<std::optional<UpdateInfo>>::ready(answer);
        };
        n.lastSkipMs = [this] { return lastSkip; };
        n.showPrompt = [this](const UpdateInfo&, bool withSkip) {
            prompts << std::make_pair(clock().monotonicNow(), withSkip);
            open = Completer<void>();
            return open.future();
        };
        n.showUpToDate = [this] { ++upToDate; };
        schedule = std::make_unique<UpdateCheckSchedule>(std::move(n));
    }

    static UpdateInfo update(bool force)
    {
        UpdateInfo info;
        info.hasUpdate = true;
        info.force = force;
        return info;
    }

    std::optional<UpdateInfo> answer;
    qint64 lastSkip = 0;
    int checks = 0;
    int upToDate = 0;
    QList<std::pair<Duration, bool>> prompts;
    Completer<void> open;
    std::unique_ptr<UpdateCheckSchedule> schedule;
};

TEST_F(UpdateCheckScheduleTest, AForcedUpdateIsPromptedTwoSecondsInAndAgainAfterSixHoursOnceClosed)
{
    answer = update(true);
    build();
    schedule->start();
    advance(1999ms);
    EXPECT_EQ(checks, 0);
    advance(1ms);
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts[0], std::make_pair(Duration(2s), false));
    EXPECT_TRUE(schedule->promptOpen());
    // Open at the next check: that check does nothing.
    advance(6h);
    EXPECT_EQ(prompts.size(), 1);
    open.complete();
    EXPECT_FALSE(schedule->promptOpen());
    advance(6h);
    ASSERT_EQ(prompts.size(), 2);
    EXPECT_EQ(prompts[1].first, Duration(2s + 12h));
}

TEST_F(UpdateCheckScheduleTest, AnOptionalUpdateSkippedLessThanADayAgoWaitsForTheFirstCheckAfterTheDay)
{
    answer = update(false);
    clock().setWallTime(QDateTime(QDate(2026, 3, 2), QTime(12, 0), Qt::UTC));
    lastSkip = clock().wallNowMs() - qint64(23) * 3600 * 1000;
    build();
    schedule->start();
    advance(2s);
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(prompts.isEmpty());
    advance(6h);
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_TRUE(prompts[0].second);
}

TEST_F(UpdateCheckScheduleTest, TheManualCheckSaysUpToDateWithoutAnUpdateOrAnAnswer)
{
    build();
    drive(clock(), schedule->checkNow());
    answer = UpdateInfo {};
    drive(clock(), schedule->checkNow());
    EXPECT_EQ(upToDate, 2);
    answer = update(false);
    drive(clock(), schedule->checkNow());
    EXPECT_EQ(upToDate, 2);
    EXPECT_EQ(prompts.size(), 1);
}

TEST_F(UpdateCheckScheduleTest, NothingIsCheckedOnceTheShellIsGone)
{
    answer = update(true);
    build();
    schedule->start();
    schedule.reset();
    advance(7h);
    EXPECT_EQ(checks, 0);
}

} // namespace
