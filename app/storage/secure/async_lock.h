#pragma once

// Serialises asynchronous actions: run() starts its action only while no other action of
// the same lock is running, and releases the lock when the action ends, whether it
// succeeded or failed. Waiters are not queued: when a holder finishes, every waiter checks
// again and the first to resume takes the lock.
//
// Not re-entrant: an action must never call run() on its own lock; it would wait for
// itself. Code that runs inside a held lock says so in its comment.
//
// Pass actions that capture by reference (the caller's frame outlives the run): g++ 12
// destroys a closure with by-copy captures twice when it is made inside a co_await
// expression.
//
// Threads: main thread only. Waiters resume synchronously when the holder finishes.

#include "app/runtime/future.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <type_traits>

class AsyncLock {
public:
    bool isHeld() const { return m_holder.has_value(); }

    // action: a callable answering an awaitable (QCoro::Task<T> or Future<T>). It is kept
    // in this coroutine's frame until it has finished.
    template <typename Action> auto run(Action action) -> QCoro::Task<typename std::invoke_result_t<Action&>::value_type>
    {
        using T = typename std::invoke_result_t<Action&>::value_type;
        while (m_holder)
            co_await m_holder->future();
        Completer<void> mine;
        m_holder = mine;
        if constexpr (std::is_void_v<T>) {
            try {
                co_await action();
            } catch (...) {
                release(mine);
                throw;
            }
            release(mine);
        } else {
            std::optional<T> result;
            try {
                result.emplace(co_await action());
            } catch (...) {
                release(mine);
                throw;
            }
            release(mine);
            co_return std::move(*result);
        }
    }

private:
    void release(Completer<void> holder)
    {
        m_holder.reset();
        holder.complete();
    }

    std::optional<Completer<void>> m_holder;
};
