#pragma once

// A result that any number of coroutines (or callbacks) can wait for, and that keeps
// its value once set. QCoro::Task can be awaited once; this is for what several callers
// share: single-flight operations, completers, memoised loads.
//
// Threads: a Future and its Completer belong to the main thread. Waiters resume
// synchronously inside complete()/fail(), in the order they started waiting.

#include <QObject>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace detail {

template <typename T> using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T> struct FutureState {
    std::optional<StoredValue<T>> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> callbacks;

    bool done() const { return value.has_value() || error != nullptr; }

    void settle()
    {
        auto pending = std::move(callbacks);
        callbacks.clear();
        // A throwing callback must not strand the waiters after it; its error still surfaces.
        std::exception_ptr firstError;
        for (auto& callback : pending) {
            try {
                callback();
            } catch (...) {
                if (!firstError)
                    firstError = std::current_exception();
            }
        }
        if (firstError)
            std::rethrow_exception(firstError);
    }
};

} // namespace detail

template <typename T> class Completer;

template <typename T> class Future {
public:
    using value_type = T;

    // An empty Future is never ready; it exists so Futures can be default-constructed members.
    Future()
        : m_state(std::make_shared<detail::FutureState<T>>())
    {
    }

    static Future ready() requires std::is_void_v<T>
    {
        Future f;
        f.m_state->value.emplace();
        return f;
    }

    template <typename U = T>
    requires(!std::is_void_v<T>) static Future ready(U&& value)
    {
        Future f;
        f.m_state->value.emplace(std::forward<U>(value));
        return f;
    }

    static Future failed(std::exception_ptr error)
    {
        Future f;
        f.m_state->error = std::move(error);
        return f;
    }

    bool isReady() const { return m_state->done(); }
    bool hasError() const { return m_state->error != nullptr; }
    std::exception_ptr error() const { return m_state->error; }

    // The value of a ready Future; rethrows its error. Must not be called before it is ready.
    decltype(auto) result() const
    {
        Q_ASSERT(isReady());
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        if constexpr (!std::is_void_v<T>)
            return static_cast<const T&>(*m_state->value);
    }

    // Runs fn once the Future is ready (at once if it already is).
    void onReady(std::function<void()> fn) const
    {
        if (isReady())
            fn();
        else
            m_state->callbacks.push_back(std::move(fn));
    }

    // As above, but fn is skipped if context is destroyed first.
    void onReady(QObject* context, std::function<void()> fn) const
    {
        QPointer<QObject> guard(context);
        onReady([guard, fn = std::move(fn)] {
            if (guard)
                fn();
        });
    }

    // Runs fn with the ready Future. The waiting callback does not hold the Future itself, so
    // one that never completes is freed with its last holder instead of keeping itself alive.
    void onReadyWith(std::function<void(const Future&)> fn) const
    {
        if (isReady()) {
            fn(*this);
            return;
        }
        m_state->callbacks.push_back([weak = std::weak_ptr<detail::FutureState<T>>(m_state), fn = std::move(fn)] {
            if (const auto state = weak.lock())
                fn(Future(state));
        });
    }

    auto operator co_await() const noexcept
    {
        struct Awaiter {
            std::shared_ptr<detail::FutureState<T>> state;
            bool await_ready() const noexcept { return state->done(); }
            void await_suspend(std::coroutine_handle<> h) const
            {
                state->callbacks.push_back([h] { h.resume(); });
            }
            T await_resume() const
            {
                if (state->error)
                    std::rethrow_exception(state->error);
                if constexpr (!std::is_void_v<T>)
                    return *state->value;
            }
        };
        return Awaiter { m_state };
    }

    bool sameAs(const Future& other) const { return m_state == other.m_state; }

private:
    friend class Completer<T>;
    explicit Future(std::shared_ptr<detail::FutureState<T>> state)
        : m_state(std::move(state))
    {
    }
    std::shared_ptr<detail::FutureState<T>> m_state;
};

// The writing side of a Future. Completing a second time is ignored and returns false.
template <typename T> class Completer {
public:
    Completer()
        : m_state(std::make_shared<detail::FutureState<T>>())
    {
    }

    Future<T> future() const { return Future<T>(m_state); }
    bool isCompleted() const { return m_state->done(); }

    bool complete() requires std::is_void_v<T>
    {
        if (m_state->done())
            return false;
        m_state->value.emplace();
        m_state->settle();
        return true;
    }

    template <typename U = T>
    requires(!std::is_void_v<T>) bool complete(U&& value)
    {
        if (m_state->done())
            return false;
        m_state->value.emplace(std::forward<U>(value));
        m_state->settle();
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        if (m_state->done() || !error)
            return false;
        m_state->error = std::move(error);
        m_state->settle();
        return true;
    }

    template <typename E> bool failWith(E error) { return fail(std::make_exception_ptr(std::move(error))); }

private:
    std::shared_ptr<detail::FutureState<T>> m_state;
};

// Copies one Future's outcome into a Completer.
template <typename T> void forwardOutcome(const Future<T>& from, Completer<T> to)
{
    from.onReady([from, to]() mutable {
        if (from.hasError())
            to.fail(from.error());
        else if constexpr (std::is_void_v<T>)
            to.complete();
        else
            to.complete(from.result());
    });
}
