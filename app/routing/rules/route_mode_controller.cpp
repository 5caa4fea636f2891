/*
 * Keeps the mode to show apart from the mode the user chose.
 */
#include "app/routing/rules/route_mode_controller.h"

#include "app/storage/settings_service.h"

RouteModeController::RouteModeController(SettingsService& settings, std::function<bool()> tunRuleRoutingUnsupported)
    : m_settings(settings)
    , m_tunRuleRoutingUnsupported(std::move(tunRuleRoutingUnsupported))
{
}

void RouteModeController::load()
{
    // m_mode is computed only here and in select(), so a change in TUN support shows after the
    // next of these calls.
    m_mode = effectiveMode(parseStored(m_settings.routeMode()));
}

RouteMode RouteModeController::parseStored(const QString& stored)
{
    return stored == u"global" ? RouteMode::global : RouteMode::rule;
}

RouteMode RouteModeController::effectiveMode(RouteMode requested) const
{
    // The function may be empty, which counts as supported; calling an empty one would throw.
    if (requested == RouteMode::rule && m_tunRuleRoutingUnsupported && m_tunRuleRoutingUnsupported())
        return RouteMode::global;
    return requested;
}

Future<bool> RouteModeController::select(RouteMode choice)
{
    m_mode = effectiveMode(choice);
    // Stores the choice, not m_mode: choosing rule while unsupported shows global but stores rule,
    // which a later load() can restore.
    return m_settings.setRouteMode(routeModeName(choice));
}
