#pragma once

// Native crash dumps: once the client names a crash folder, a fatal signal (SIGSEGV, SIGFPE,
// SIGBUS, SIGILL, SIGABRT) writes "signal-crash-<unix ms>-<pid>.txt" there, and a panic writes
// "kiln-panic-<unix ms>-<pid>.txt", each with what happened and a backtrace. The signal path
// uses only async-signal-safe calls; afterwards the signal goes on to the handler that was
// installed before (or the default), so the process still ends as it would have.

#include <string>

namespace zyn {

class CrashDump {
public:
    // Remembers the folder and installs the signal handlers (once). Not async-signal-safe.
    static void setDirectory(const std::string& dir);
    // Writes a panic dump with the message, then aborts without a second (signal) dump.
    [[noreturn]] static void panic(const char* message);
};

} // namespace zyn
