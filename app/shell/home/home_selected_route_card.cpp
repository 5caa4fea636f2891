#include "app/shell/home/home_selected_route_card.h"

#include "app/presenters/display_latency.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/app_fonts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

QString HomeSelectedRouteCard::infoLineFor(const ServerNode& node, const LatencyFactorSource& latencyFactor)
{
    QStringList parts;
    if (!node.protocol().isEmpty())
        parts.append(node.protocol().toUpper());
    if (const std::optional<qint64> latency = homeDisplayLatency(node, latencyFactor)) {
        const AppLocalizations& t = AppLocalizations::of(nullptr);
        if (*latency >= 0)
            parts.append(latencyText(*latency));
        else if (node.probe().probeDegraded.value_or(false))
            parts.append(t.dnsAvailableLimitedSpeedTest());
        else if (node.probe().probeTargetSideFailure)
            parts.append(t.slow());
        else
            parts.append(QStringLiteral("—"));
    }
    return parts.join(QStringLiteral("  ·  "));
}

HomeSelectedRouteCard::HomeSelectedRouteCard(const std::optional<ServerNode>& node, const LatencyFactorSource& latencyFactor,
    std::function<void()> onTap, bool desktop, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("home_selected_route"));
    const AppLocalizations& t = AppLocalizations::of(this);
    auto* card = new RoundedBox;
    card->setObjectName(QStringLiteral("home_selected_route_card"));
    card->setFill(role::of(&AppColors::surface));
    card->setBorder(role::of(&AppColors::border));
    card->setRadius(12);
    // No shadows: the card fills its column, which would cut them off.
    Q_UNUSED(desktop);
    card->setFixedHeight(64);
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(0);
    row->addWidget(new IconView(AppIcon::node, 21, [](const AppColors& c) { return c.readableOn(c.surface); }));
    row->addSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addStretch(1);
    m_name = new ThemedLabel(node ? node->name() : t.noNodeSelected(), role::of(&AppColors::textPrimary), 16, 600);
    m_name->setObjectName(QStringLiteral("home_selected_route_name"));
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(m_name);
    if (node) {
        const QString info = infoLineFor(*node, latencyFactor);
        if (!info.isEmpty()) {
            m_info = new ThemedLabel(info, role::of(&AppColors::textMuted), 12);
            m_info->setObjectName(QStringLiteral("home_selected_route_info"));
            QFont mono = m_info->font();
            mono.setFamilies({ QStringLiteral("Consolas"), QStringLiteral("Noto Sans Mono"), QStringLiteral("DejaVu Sans Mono") });
            m_info->setFont(mono);
            m_info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            column->addWidget(m_info);
        }
    }
    column->addStretch(1);
    row->addLayout(column, 1);
    row->addSpacing(10);
    row->addWidget(new IconView(AppIcon::chevronRight, 21, role::of(&AppColors::textMuted)));

    TapSurface::Options options;
    options.onTap = std::move(onTap);
    options.cornerRadius = 12;
    options.semanticLabel = t.selectNode();
    auto* surface = new TapSurface(content, std::move(options));
    surface->setObjectName(QStringLiteral("home_selected_route_surface"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->addWidget(surface);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(card);
}
