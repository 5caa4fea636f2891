#pragma once

#include "app/runtime/future.h"

// An asynchronous step that does nothing: ready at once, whatever it is given.
template <typename... Ignored> Future<void> emptyAsyncStep(const Ignored&...)
{
    return Future<void>::ready();
}
