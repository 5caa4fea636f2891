#pragma once

#include <QString>

#include <exception>

// The demangled name of the run-time type of the exception error holds, for logs and error
// reports; "Null" for no exception.
QString exceptionTypeName(const std::exception_ptr& error);
