#pragma once

// Detached work: an operation started without anyone waiting for it. An error that
// escapes it goes to the process's spawn error hook (start-up connects the error
// filter), never to nowhere.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <coroutine>
#include <exception>
#include <functional>

using SpawnErrorHook = std::function<void(std::exception_ptr error, const QString& what)>;

// Replaces the hook; returns the previous one. The default hook logs a warning.
SpawnErrorHook setSpawnErrorHook(SpawnErrorHook hook);
void reportSpawnError(std::exception_ptr error, const QString& what);

namespace detail {

// A coroutine that starts at once and frees itself at the end.
struct DetachedCoroutine {
    struct promise_type {
        DetachedCoroutine get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept { }
        void unhandled_exception() noexcept { reportSpawnError(std::current_exception(), QStringLiteral("detached coroutine")); }
    };
};

template <typename Awaitable> DetachedCoroutine runDetached(Awaitable op, QString what)
{
    try {
        co_await std::move(op);
    } catch (...) {
        reportSpawnError(std::current_exception(), what);
    }
}

template <typename T> DetachedCoroutine forwardTask(QCoro::Task<T> task, Completer<T> into)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            into.complete();
        } else {
            into.complete(co_await std::move(task));
        }
    } catch (...) {
        into.fail(std::current_exception());
    }
}

} // namespace detail

template <typename T> void spawn(QCoro::Task<T> task, const QString& what = QStringLiteral("spawned task"))
{
    detail::runDetached(std::move(task), what);
}

template <typename T> void spawn(Future<T> future, const QString& what = QStringLiteral("spawned future"))
{
    detail::runDetached(std::move(future), what);
}

// Runs a task to completion in the background and shares its outcome.
template <typename T> Future<T> toFuture(QCoro::Task<T> task)
{
    Completer<T> completer;
    detail::forwardTask(std::move(task), completer);
    return completer.future();
}
