#pragma once

// One shared run of an operation: a caller that arrives while it runs joins it, and a finished
// result stays in the slot while keepWhen holds for it (later callers get it without a new
// run). A failure empties the slot and reaches every waiting caller. Main thread.

#include "app/runtime/future.h"
#include "app/runtime/spawn.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace detail {
template <typename T> struct KeepWhenOf {
    using type = std::function<bool(const T&)>;
};
template <> struct KeepWhenOf<void> {
    using type = std::function<bool()>;
};
} // namespace detail

template <typename T> class SingleFlight {
public:
    using KeepWhen = typename detail::KeepWhenOf<T>::type;

    Future<T> run(std::function<QCoro::Task<T>()> operation, KeepWhen keepWhen = {})
    {
        if (m_slot)
            return *m_slot;
        auto kept = std::make_shared<std::function<QCoro::Task<T>()>>(std::move(operation));
        Future<T> result = toFuture((*kept)());
        m_slot = result;
        auto state = m_state;
        result.onReady([state, result, keepWhen, kept, this]() {
            // The owner may be gone when a retained run ends late.
            if (!*state)
                return;
            bool keep = false;
            if (!result.hasError() && keepWhen) {
                if constexpr (std::is_void_v<T>)
                    keep = keepWhen();
                else
                    keep = keepWhen(result.result());
            }
            if (!keep && m_slot && m_slot->sameAs(result))
                m_slot.reset();
        });
        return result;
    }

    bool holds() const { return m_slot.has_value(); }
    void clear() { m_slot.reset(); }

    SingleFlight() = default;
    ~SingleFlight() { *m_state = false; }
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

private:
    std::optional<Future<T>> m_slot;
    std::shared_ptr<bool> m_state = std::make_shared<bool>(true);
};
