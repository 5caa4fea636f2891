#pragma once

// Tasks that are done at once, for fakes: a lambda that records a call and returns one of
// these is an ordinary function, never a coroutine lambda (g++ 12 miscompiles coroutine
// lambdas kept in a std::function).

#include <qcoro/qcorotask.h>

template <typename T> QCoro::Task<T> readyTask(T value)
{
    co_return value;
}

inline QCoro::Task<void> doneTask()
{
    co_return;
}
