#pragma once

// Hands an address to the desktop's handler for it (the default browser for https) and tells
// whether the desktop took it. QDesktopServices::openUrl cannot tell: on a desktop without a
// portal it reports only that xdg-open was started, also when xdg-open then finds no handler
// and nothing opens.
//
// Threads: main thread; the Future completes on the main thread and never fails.

#include "app/runtime/future.h"

#include <QUrl>

class UrlOpener {
public:
    virtual ~UrlOpener() = default;

    // True when the desktop's handler took the address.
    virtual Future<bool> open(const QUrl& url) = 0;

    // The opener of the desktop this build runs on.
    static UrlOpener& system();
};
