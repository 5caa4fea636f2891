#pragma once

// The message of the AppError a settled future failed with; empty when it did not fail.

#include "app/runtime/app_error.h"
#include "app/runtime/future.h"

template <typename T> QString errorMessageOf(const Future<T>& future)
{
    if (!future.hasError())
        return {};
    try {
        std::rethrow_exception(future.error());
    } catch (const AppError& error) {
        return error.message();
    }
}
