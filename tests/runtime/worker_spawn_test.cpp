#include "app/runtime/app_error.h"
#include "app/runtime/ordered_worker.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QThread>

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

TEST(Worker, ResultArrivesOnTheMainThread)
{
    QThread* main = QThread::currentThread();
    QThread* ranOn = nullptr;
    Future<int> result = runInWorker([&ranOn] {
        ranOn = QThread::currentThread();
        return 6 * 7;
    });
    Future<bool> resumedOnMain = toFuture([](Future<int> r, QThread* m) -> QCoro::Task<bool> {
        co_await r;
        co_return QThread::currentThread() == m;
    }(result, main));

    ASSERT_TRUE(waitUntilReady(resumedOnMain));
    EXPECT_EQ(result.result(), 42);
    EXPECT_NE(ranOn, main);
    EXPECT_TRUE(resumedOnMain.result());
}

TEST(Worker, ExceptionIsCarriedBack)
{
    Future<void> result = runInWorker([] { throw std::runtime_error("worker failed"); });
    ASSERT_TRUE(waitUntilReady(result));
    EXPECT_THROW(result.result(), std::runtime_error);
}

TEST(OrderedWorker, CallsRunOneAtATimeInCallOrderOffTheMainThreadAndAnswerThere)
{
    OrderedWorker worker;
    QThread* main = QThread::currentThread();
    // Written by the calls only; a second call running beside the first would be seen.
    std::vector<int> order;
    int running = 0;
    bool overlapped = false;
    bool onMain = false;
    // The first call is held until all are queued: only the queue keeps the later ones behind it.
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<Future<int>> answers;
    for (int i = 0; i < 20; ++i) {
        answers.push_back(worker.run([&, i, started] {
            overlapped = overlapped || ++running > 1;
            onMain = onMain || QThread::currentThread() == main;
            if (i == 0)
                started.wait();
            order.push_back(i);
            --running;
            if (i == 7)
                throw std::runtime_error("seventh call failed");
            return i * 10;
        }));
    }
    go.set_value();
    for (const Future<int>& answer : answers)
        ASSERT_TRUE(waitUntilReady(answer));
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onMain);
    EXPECT_EQ(answers[3].result(), 30);
    EXPECT_THROW(answers[7].result(), std::runtime_error);
    EXPECT_EQ(answers[8].result(), 80) << "a failed call does not hold up the next";
}

TEST(OrderedWorker, TheEndOfTheApplicationWaitsForTheQueueAndThenRunsCallsAtOnce)
{
    OrderedWorker worker;
    std::vector<int> done;
    std::mutex mutex;
    for (int i = 0; i < 5; ++i) {
        worker.run([&, i] {
            std::lock_guard lock(mutex);
            done.push_back(i);
        });
    }
    worker.finishAtExit();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(done, (std::vector<int> { 0, 1, 2, 3, 4 })) << "every queued call ran before the end went on";
    }
    QThread* ranOn = nullptr;
    const Future<int> late = worker.run([&ranOn] {
        ranOn = QThread::currentThread();
        return 5;
    });
    ASSERT_TRUE(late.isReady());
    EXPECT_EQ(late.result(), 5);
    EXPECT_EQ(ranOn, QThread::currentThread());
}

TEST(Spawn, EscapedErrorReachesTheHook)
{
    QString seenWhat;
    QString seenError;
    SpawnErrorHook previous = setSpawnErrorHook([&](std::exception_ptr error, const QString& what) {
        seenWhat = what;
        seenError = describeException(error);
    });

    Completer<void> trigger;
    spawn(
        [](Future<void> t) -> QCoro::Task<void> {
            co_await t;
            throw std::runtime_error("escaped");
        }(trigger.future()),
        QStringLiteral("background refresh"));
    EXPECT_TRUE(seenWhat.isEmpty());
    trigger.complete();

    setSpawnErrorHook(previous);
    EXPECT_EQ(seenWhat, QStringLiteral("background refresh"));
    EXPECT_EQ(seenError, QStringLiteral("escaped"));
}
