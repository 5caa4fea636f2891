#pragma once

// Global or rule routing, as two segments. A tap asks the root shell for the mode; the
// selector shows whatever mode the shell hands back. The rule segment is disabled while the
// core cannot route TUN traffic by rules.

#include "app/core/route_mode.h"

#include <QWidget>

#include <functional>

class TapSurface;

class RouteModeSelector : public QWidget {
    Q_OBJECT
public:
    RouteModeSelector(RouteMode mode, bool ruleModeAvailable, std::function<void(RouteMode)> setRouteMode, QWidget* parent = nullptr);

    TapSurface* segment(RouteMode mode) const { return mode == RouteMode::global ? m_global : m_rule; }

private:
    TapSurface* m_global;
    TapSurface* m_rule;
};
