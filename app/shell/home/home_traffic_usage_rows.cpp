#include "app/shell/home/home_traffic_usage_rows.h"

#include "app/shell/home/retire_widget.h"

#include "app/runtime/clock.h"
#include "app/runtime/data_size.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/theme_scope.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

namespace {
struct Severity {
    QRgb foreground;
    QRgb background;
};

Severity critical(const ColorScheme& scheme)
{
    return { scheme.onErrorContainer ? scheme.onErrorContainer : scheme.onError,
        scheme.errorContainer ? scheme.errorContainer : scheme.error };
}

Severity warning(const AppThemeTokens& tokens)
{
    return { tokens.warningForeground, tokens.warningTint };
}

std::optional<QDate> parseExpiry(const QString& text)
{
    const QString trimmed = text.trimmed();
    QDate date = QDate::fromString(trimmed, Qt::ISODate);
    if (!date.isValid())
        date = QDate::fromString(trimmed, QStringLiteral("yyyy-M-d"));
    if (!date.isValid())
        return std::nullopt;
    return date;
}
} // namespace

QList<TrafficStatItem> HomeTrafficUsageRows::itemsFor(
    const HomeSubscriptionSummary& summary, const QDateTime& now, const ColorScheme& scheme, const AppThemeTokens& tokens)
{
    const AppLocalizations& t = AppLocalizations::of(nullptr);
    QList<TrafficStatItem> items;
    const double total = summary.totalTrafficGiB;
    const double used = summary.usedTrafficGiB;
    if (total > 0 && std::isfinite(total) && std::isfinite(used) && used / total >= 0.8) {
        const double share = used / total;
        const Severity s = share >= 0.95 ? critical(scheme) : warning(tokens);
        const QString text = t.remainingTraffic() + QStringLiteral(": ") + formatDataSize(std::max(total - used, 0.0) * kBytesPerGiB)
            + QStringLiteral(" (") + QString::number(share * 100, 'f', 0) + QStringLiteral("%)");
        items.append({ AppIcon::dataUsage, text, s.foreground, s.background });
    }
    if (!summary.expiryDateText.isEmpty()) {
        if (const auto date = parseExpiry(summary.expiryDateText)) {
            // The plan counts to the end of its last day.
            const QDateTime end = date->addDays(1).startOfDay();
            if (now < end) {
                const qint64 days = now.secsTo(end) / 86400;
                if (days <= 3) {
                    const Severity s = days < 2 ? critical(scheme) : warning(tokens);
                    const QString text = QString::number(days) + u' ' + t.daysSuffix().trimmed() + u' ' + t.remaining();
                    items.append({ AppIcon::clock, text, s.foreground, s.background });
                }
            } else {
                const Severity s = critical(scheme);
                items.append({ AppIcon::clock, t.expired(), s.foreground, s.background });
            }
        }
    }
    return items;
}

HomeTrafficUsageRows::HomeTrafficUsageRows(HomeSubscriptionSummary summary, QWidget* parent)
    : QWidget(parent)
    , m_summary(std::move(summary))
{
    setObjectName(QStringLiteral("home_traffic_usage_rows"));
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    rebuild();
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, &HomeTrafficUsageRows::rebuild);
}

void HomeTrafficUsageRows::rebuild()
{
    const QList<TrafficStatItem> items
        = itemsFor(m_summary, Clock::instance().wallNow().toLocalTime(), themeColorScheme(this), appThemeExtension(this));
    if (items == m_items && m_rows->count() > 0)
        return;
    m_items = items;
    while (QLayoutItem* item = m_rows->takeAt(0)) {
        retireWidget(item->widget());
        delete item;
    }
    if (m_items.isEmpty()) {
        hide();
        return;
    }
    // Without a parent, showing would open a window of its own.
    if (isHidden() && parentWidget())
        show();
    m_rows->addSpacing(12);
    for (const TrafficStatItem& item : std::as_const(m_items)) {
        auto* chip = new RoundedBox;
        chip->setObjectName(QStringLiteral("home_usage_row"));
        chip->setFill(role::fixed(item.background));
        chip->setRadius(8);
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(12, 6, 12, 6);
        row->setSpacing(6);
        row->addWidget(new IconView(item.icon, 14, role::fixed(item.foreground)), 0, Qt::AlignTop);
        auto* label = new ThemedLabel(item.text, role::fixed(item.foreground), 12, 500);
        label->setObjectName(QStringLiteral("home_usage_row_text"));
        label->setWordWrap(true);
        label->setMaximumHeight(label->fontMetrics().lineSpacing() * 2);
        row->addWidget(label, 1);
        m_rows->addWidget(chip);
        m_rows->addSpacing(4);
    }
}
