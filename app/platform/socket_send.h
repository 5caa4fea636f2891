#pragma once

#include <QtGlobal>

// Writes to a connected, non-blocking stream socket without waiting and without raising
// SIGPIPE. Returns the bytes the kernel took (possibly fewer than size), or -1 when it
// took none (the socket is full, or failed: the caller's own write path reports that).
qint64 sendWithoutWaiting(qintptr descriptor, const char* data, qint64 size);
