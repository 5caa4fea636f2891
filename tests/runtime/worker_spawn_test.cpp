#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <QThread>

#include <stdexcept>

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
