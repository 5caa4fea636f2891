#pragma once

#include "app/runtime/future.h"

// Ready once future is, whatever its value or failure.
template <typename T> Future<void> settled(const Future<T>& future)
{
    Completer<void> done;
    future.onReady([done]() mutable { done.complete(); });
    return done.future();
}
