#pragma once

// Warnings about the plan: traffic nearly used up, the plan ending within three days, or
// ended. Takes no room without a warning. Colours are read again on every theme change.

#include "app/presenters/home_inputs.h"
#include "app/shell/home/traffic_stat_item.h"
#include "app/shell/theme/app_theme_tokens.h"
#include "app/shell/theme/color_scheme.h"

#include <QDateTime>
#include <QList>
#include <QWidget>

class QVBoxLayout;

class HomeTrafficUsageRows : public QWidget {
    Q_OBJECT
public:
    explicit HomeTrafficUsageRows(HomeSubscriptionSummary summary, QWidget* parent = nullptr);

    // The rows for the plan at the given local time, in the theme's colours.
    static QList<TrafficStatItem> itemsFor(
        const HomeSubscriptionSummary& summary, const QDateTime& now, const ColorScheme& scheme, const AppThemeTokens& tokens);

    const QList<TrafficStatItem>& items() const { return m_items; }

private:
    void rebuild();

    HomeSubscriptionSummary m_summary;
    QList<TrafficStatItem> m_items;
    QVBoxLayout* m_rows;
};
