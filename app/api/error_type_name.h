#pragma once

#include <QString>

#include <exception>

// The class name of the error held by error ("SocketError", "TimeoutError"), for the log
// lines and details that name an error by its type and must not carry its text.
QString errorTypeName(const std::exception_ptr& error);
