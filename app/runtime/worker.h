#pragma once

// Blocking calls (the native core, heavy parsing, key derivation) run on a worker
// thread and resume on the main thread. Only plain values may cross: fn must not touch
// application objects. A worker stuck in a call is abandoned, never killed.

#include "app/runtime/future.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <exception>
#include <optional>
#include <type_traits>

// The pool behind runInWorker: generous, since a stuck worker holds its thread forever.
QThreadPool& workerPool();

namespace detail {
// fn's value or its exception, carried to the main thread as one.
template <typename R> struct WorkerOutcome {
    std::exception_ptr error;
    std::optional<StoredValue<R>> value;
};

template <typename R, typename Fn> WorkerOutcome<R> callForOutcome(Fn& fn)
{
    WorkerOutcome<R> outcome;
    try {
        if constexpr (std::is_void_v<R>) {
            fn();
            outcome.value.emplace();
        } else {
            outcome.value.emplace(fn());
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

template <typename R> void settleOutcome(Completer<R>& completer, WorkerOutcome<R> outcome)
{
    if (outcome.error)
        completer.fail(outcome.error);
    else if constexpr (std::is_void_v<R>)
        completer.complete();
    else
        completer.complete(std::move(*outcome.value));
}
} // namespace detail

template <typename Fn, typename R = std::invoke_result_t<Fn>> Future<R> runInWorker(Fn fn)
{
    Completer<R> completer;
    workerPool().start([fn = std::move(fn), completer]() mutable {
        detail::WorkerOutcome<R> outcome = detail::callForOutcome<R>(fn);
        // Looked up now, not at start: the application may have gone while fn ran.
        QObject* mainThread = QCoreApplication::instance();
        if (!mainThread)
            return;
        QMetaObject::invokeMethod(
            mainThread, [completer, outcome = std::move(outcome)]() mutable { detail::settleOutcome(completer, std::move(outcome)); },
            Qt::QueuedConnection);
    });
    return completer.future();
}

// Lets value go on a worker: freeing a large one (tens of thousands of nodes, megabytes of
// text) would otherwise hold the main thread. Only for values no other thread still uses.
template <typename T> void releaseInWorker(T value)
{
    workerPool().start([value = std::move(value)]() mutable { const T dropped = std::move(value); });
}
