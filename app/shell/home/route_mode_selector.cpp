/*
 * Builds two equally stretched segments in a bordered box from the mode and availability given to
 * the constructor. A tap changes nothing here and only runs the callback, so showing another mode
 * takes a new selector.
 */
#include "app/shell/home/route_mode_selector.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>

namespace {
// The surface is returned without a parent; the caller's row layout adopts it. Selection decides
// the ink before availability does, so a selected but disabled segment keeps the accent ink.
TapSurface* makeSegment(const QString& key, const QString& label, char32_t icon, bool selected, bool enabled, std::function<void()> onTap)
{
    auto* face = new RoundedBox;
    face->setRadius(9);
    face->setFixedHeight(48);
    face->setFill(selected ? role::atPercent(&AppColors::accent, 9) : role::fixed(0));
    // The 0.09 here matches the 9 percent accent fill above, so the ink is worked out for the tint
    // it sits on; change both together.
    ColorRole ink = selected ? ColorRole([](const AppColors& c) { return c.onAccentTint(0.09, c.surfaceRaised); })
                             : (enabled ? role::of(&AppColors::textSecondary) : role::atPercent(&AppColors::textSecondary, 55));
    auto* row = new QHBoxLayout(face);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(new IconView(icon, 18, ink));
    auto* text = new ThemedLabel(label, ink, 14, selected ? 600 : 500);
    text->setObjectName(key + QStringLiteral("_label"));
    row->addWidget(text);
    row->addStretch(1);
    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.enabled = enabled;
    options.cornerRadius = 9;
    options.semanticLabel = label;
    auto* surface = new TapSurface(face, std::move(options));
    surface->setObjectName(key);
    surface->setProperty("selected", selected);
    return surface;
}
} // namespace

RouteModeSelector::RouteModeSelector(RouteMode mode, bool ruleModeAvailable, std::function<void(RouteMode)> setRouteMode, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("home_route_mode_controls"));
    const AppLocalizations& t = AppLocalizations::of(this);
    auto* box = new RoundedBox;
    box->setFill(role::of(&AppColors::surfaceRaised));
    box->setBorder(role::of(&AppColors::border));
    box->setRadius(12);
    auto* row = new QHBoxLayout(box);
    // The inset ties the corners together: radius 12 outside less 3 leaves the segments' 9, which
    // keeps the curves parallel.
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(3);
    // Copies the callback and the mode into each closure, as taps come after the constructor has
    // returned. An empty callback makes the tap do nothing.
    auto ask = [setRouteMode](RouteMode wanted) {
        return [setRouteMode, wanted] {
            if (setRouteMode)
                setRouteMode(wanted);
        };
    };
    m_global = makeSegment(
        QStringLiteral("route_mode_global"), t.globalMode(), AppIcon::globalMode, mode == RouteMode::global, true, ask(RouteMode::global));
    m_rule
        = makeSegment(QStringLiteral("route_mode_rule"), t.ruleMode(), ruleModeAvailable ? AppIcon::ruleMode : AppIcon::ruleModeUnavailable,
            mode == RouteMode::rule, ruleModeAvailable, ask(RouteMode::rule));
    if (!ruleModeAvailable) {
        m_rule->setToolTip(t.tunRuleModeUnavailableTooltip());
        m_rule->setAccessibleDescription(QStringLiteral("disabled"));
    }
    row->addWidget(m_global, 1);
    row->addWidget(m_rule, 1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the box to this layout makes the selector its parent, and so the owner of both
    // segments.
    layout->addWidget(box);
}
