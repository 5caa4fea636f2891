#include "app/runtime/worker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <future>
#include <memory>

// Runs without the shared test main: it needs to replace the application object.
TEST(WorkerApplicationGone, ResultPostedToTheApplicationAliveWhenTheWorkerEnds)
{
    static int argc = 1;
    static char name[] = "worker_app_gone_test";
    static char* argv[] = { name, nullptr };

    auto first = std::make_unique<QCoreApplication>(argc, argv);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Future<int> result = runInWorker([released] {
        released.wait();
        return 7;
    });

    first.reset();
    // Fill the freed memory so a stale pointer cannot pass for a live object.
    std::vector<std::unique_ptr<char[]>> filler;
    for (int i = 0; i < 64; ++i)
        filler.emplace_back(new char[sizeof(QCoreApplication)]());
    QCoreApplication second(argc, argv);

    release.set_value();
    ASSERT_TRUE(workerPool().waitForDone(10000));
    QCoreApplication::sendPostedEvents();

    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(result.result(), 7);
}
