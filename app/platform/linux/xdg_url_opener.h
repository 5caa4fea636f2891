#pragma once

// The freedesktop URL opener: xdg-open with the address as its one argument (no shell). Exit
// code 0 means a handler took the address; any other end (no handler, no xdg-open) means
// nothing opened. A handler that is still running after handOverLimit took it: without a
// desktop environment xdg-open runs the browser it found and waits for it.
//
// Threads: main thread only.

#include "app/platform/process_launcher.h"
#include "app/platform/url_opener.h"
#include "app/runtime/clock.h"

class XdgUrlOpener final : public UrlOpener {
public:
    static constexpr Duration handOverLimit = std::chrono::seconds(5);

    explicit XdgUrlOpener(ProcessLauncher& launcher = ProcessLauncher::system(), Clock& clock = Clock::instance());
    Future<bool> open(const QUrl& url) override;

private:
    ProcessLauncher& m_launcher;
    Clock& m_clock;
};
