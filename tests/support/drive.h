#pragma once

// Runs a task or future to its end under virtual time: delivers posted events and moves
// the clock on in small steps until it settles. Fails the test when it does not settle
// within the virtual limit.

#include "app/runtime/spawn.h"
#include "app/runtime/virtual_clock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

template <typename T>
bool driveUntilReady(
    VirtualClock& clock, const Future<T>& future, Duration limit = std::chrono::minutes(10), Duration step = std::chrono::milliseconds(10))
{
    Duration spent { 0 };
    QCoreApplication::processEvents();
    while (!future.isReady() && spent < limit) {
        clock.advance(step);
        QCoreApplication::processEvents();
        spent += step;
    }
    return future.isReady();
}

// The task's result (rethrowing its error); the test fails if it does not settle.
template <typename T>
T drive(VirtualClock& clock, QCoro::Task<T> task, Duration limit = std::chrono::minutes(10), Duration step = std::chrono::milliseconds(10))
{
    Future<T> future = toFuture(std::move(task));
    const bool ready = driveUntilReady(clock, future, limit, step);
    EXPECT_TRUE(ready) << "task did not settle";
    if (!ready)
        throw std::runtime_error("task did not settle");
    if constexpr (std::is_void_v<T>)
        future.result();
    else
        return future.result();
}

template <typename T> T drive(VirtualClock& clock, Future<T> future, Duration limit = std::chrono::minutes(10))
{
    const bool ready = driveUntilReady(clock, future, limit);
    EXPECT_TRUE(ready) << "future did not settle";
    if (!ready)
        throw std::runtime_error("future did not settle");
    if constexpr (std::is_void_v<T>)
        future.result();
    else
        return future.result();
}
