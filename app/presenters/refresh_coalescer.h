#pragma once

// Runs one asynchronous action at a time; requests that arrive while it runs fold into one
// further pass, and every caller of a run waits for its end. A failing pass passes its
// failure to every waiting caller and leaves the coalescer ready for the next request.
// Main thread.

#include "app/runtime/future.h"

#include <functional>
#include <optional>

class RefreshCoalescer {
public:
    explicit RefreshCoalescer(std::function<Future<void>()> action);
    ~RefreshCoalescer();
    RefreshCoalescer(const RefreshCoalescer&) = delete;
    RefreshCoalescer& operator=(const RefreshCoalescer&) = delete;

    Future<void> request();
    // A run in flight makes one more pass; nothing starts otherwise.
    void markRequested() { m_requested = true; }
    bool running() const { return m_running.has_value(); }

private:
    void startRun(Completer<void> done);

    std::function<Future<void>()> m_action;
    bool m_requested = false;
    std::optional<Future<void>> m_running;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
