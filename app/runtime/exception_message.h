#pragma once

#include <QString>

#include <exception>

// The text a failure is shown and classified by: a typed error's message (without its code), else
// what() says; fallback for anything else, and for no exception at all.
QString exceptionMessage(const std::exception_ptr& error, const QString& fallback);
