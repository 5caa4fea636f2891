#pragma once

// The part of a start that needs none of the other libraries, begun at process entry while
// they are still being loaded: the quiet message handler, the application's name (which
// names its data directory), OpenSSL's set-up and the storage key of a warm start (100,000
// PBKDF2 rounds, most of what a warm start would otherwise wait for). The key has a thread
// of its own and starts at once: a warm start waits for it, and other early work in front of
// it would only lengthen that wait.
// The load itself runs slower beside these threads (about 20 ms instead of 14 on the
// development machine), yet with both begun after the load the key became the longer path and
// the start was no shorter; with the side work after the load, the first view waited for
// fontconfig and the start was longer, and with OpenSSL's set-up alone after it, no shorter.
//
// Threads: main thread, before a Qt application object exists (begin) and after it is gone
// (settle).

#include <functional>

namespace EarlyStart {

// side (work that only saves the libraries' callers time later) runs on a second thread,
// before OpenSSL's set-up.
void begin(std::function<void()> side = {});

// Waits for the work begun: the process's exit must not run OpenSSL's clean-up under it.
// Every return from main calls it, a second instance's early one included.
void settle();

} // namespace EarlyStart
