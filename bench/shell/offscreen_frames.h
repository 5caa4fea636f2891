#pragma once

// What the screen benchmarks share: an English window in the light theme on virtual time,
// and one frame of it.

#include "app/runtime/virtual_clock.h"
#include "app/shell/l10n/locale_controller.h"
#include "app/shell/theme/theme_builder.h"
#include "app/shell/theme/theme_scope.h"

#include <QCoreApplication>
#include <QLocale>
#include <QWidget>

struct OffscreenFrames {
    explicit OffscreenFrames(int width)
    {
        LocaleController::instance().setLocale(QLocale(QLocale::English));
        ThemeScope::instance().setTheme(
            buildAppTheme(ColorScheme::defaultLight(), AppThemeTokens::defaultLight(), true, 0xFFFFFFFF), false);
        window.resize(width, 800);
    }

    // One frame: 16 ms of virtual time, then the events (and so the paints) that are due. Outside
    // exec() deferred deletes wait for an explicit call; the running event loop makes it each turn.
    void frame()
    {
        time.clock.advance(Duration(16));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    ScopedVirtualClock time;
    QWidget window;
};
