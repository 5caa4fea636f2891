#pragma once

// The process's one Qt message handler. Console printing is switched off in the running
// application, and Qt's own messages (and any qDebug left in a library) can carry host
// names, paths and URLs, so nothing reaches stderr but a fatal message just before the
// process aborts.
//
// Threads: install() from main before other threads start; the handler runs on any thread.

class QuietMessageHandler {
public:
    static void install();
};
