#pragma once

// Waiting for asynchronous work in tests: on real events (sockets, processes, workers) or on
// virtual time, advanced in steps while posted events are delivered between them.

#include "app/runtime/spawn.h"
#include "app/runtime/virtual_clock.h"
#include "app/runtime/worker.h"
#include "tests/support/fixtures.h"

#include <qcoro/qcorotask.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <stdexcept>

// Lets every busy worker finish and delivers its answers, again while those start more: file
// work handed to a worker takes no virtual time. Gives up after realLimitMs.
inline void settleWorkers(int realLimitMs = 20000)
{
    QDeadlineTimer deadline(realLimitMs);
    for (;;) {
        QCoreApplication::processEvents();
        if (workerPool().activeThreadCount() == 0) {
            // A worker that just ended has posted its answer; delivering it may start another
            // worker, or post a continuation that posts the next: deliver until none is left.
            QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
            while (dispatcher->processEvents(QEventLoop::AllEvents) && !deadline.hasExpired()) { }
            if (workerPool().activeThreadCount() == 0 || deadline.hasExpired())
                return;
        }
        if (deadline.hasExpired())
            return;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
}

// settleWorkers, and the timers that the workers' answers schedule for now, until neither is
// left: a worker that answers late under load must not leave its follow-up timer unrun.
inline void settleWorkersAndDueTimers(VirtualClock& clock)
{
    for (;;) {
        settleWorkers();
        if (!clock.hasDueTimers())
            return;
        clock.runDue();
    }
}

template <typename T> T awaitFuture(const Future<T>& future, int limitMs = 20000)
{
    if (!waitUntilReady(future, limitMs))
        throw std::runtime_error("did not finish in time");
    if constexpr (std::is_void_v<T>)
        future.result();
    else
        return future.result();
}

template <typename T> T awaitTaskReal(QCoro::Task<T> task, int limitMs = 20000)
{
    return awaitFuture(toFuture(std::move(task)), limitMs);
}

// Advances virtual time by step until the future is ready or limit has passed on that clock.
// While no timer is due, or a worker is still busy (its result comes back as an event), real
// events are delivered instead, for at most realLimitMs.
template <typename T>
bool runUntilReady(VirtualClock& clock, const Future<T>& future, Duration limit = std::chrono::minutes(10),
    Duration step = std::chrono::milliseconds(100), int realLimitMs = 20000)
{
    QDeadlineTimer realDeadline(realLimitMs);
    QCoreApplication::processEvents();
    Duration spent { 0 };
    while (!future.isReady() && spent < limit && !realDeadline.hasExpired()) {
        if (clock.pendingTimers() == 0 || workerPool().activeThreadCount() > 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
            continue;
        }
        clock.advance(step);
        spent += step;
        QCoreApplication::processEvents();
    }
    return future.isReady();
}

template <typename T> T awaitVirtual(VirtualClock& clock, QCoro::Task<T> task, Duration limit = std::chrono::minutes(10))
{
    Future<T> future = toFuture(std::move(task));
    if (!runUntilReady(clock, future, limit))
        throw std::runtime_error("did not finish within the virtual limit");
    if constexpr (std::is_void_v<T>)
        future.result();
    else
        return future.result();
}
