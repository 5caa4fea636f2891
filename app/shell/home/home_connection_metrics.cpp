#include "app/shell/home/home_connection_metrics.h"

#include "app/shell/home/home_formats.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/hover_card.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"

#include <QHBoxLayout>

namespace {
ThemedLabel* addPart(QHBoxLayout* row, char32_t icon, const QString& key)
{
    auto* part = new QHBoxLayout;
    part->setSpacing(5);
    part->addStretch(1);
    part->addWidget(new IconView(icon, 15, role::of(&AppColors::textSecondary)));
    auto* value = new ThemedLabel(QString(), role::of(&AppColors::textPrimary), 12);
    value->setObjectName(key);
    QFont mono = value->font();
    mono.setFamilies({ QStringLiteral("Consolas"), QStringLiteral("Noto Sans Mono"), QStringLiteral("DejaVu Sans Mono") });
    value->setFont(mono);
    part->addWidget(value);
    part->addStretch(1);
    row->addLayout(part, 1);
    return value;
}

QWidget* divider()
{
    auto* line = new RoundedBox;
    line->setFill(role::of(&AppColors::border));
    line->setFixedSize(1, 34);
    return line;
}
} // namespace

HomeConnectionMetrics::HomeConnectionMetrics(bool card, bool connected, QWidget* parent)
    : QWidget(parent)
    , m_connected(connected)
{
    setObjectName(QStringLiteral("home_connection_metrics"));
    auto* rowHolder = new QWidget;
    if (!connected)
        rowHolder->setObjectName(QStringLiteral("home_speed_placeholder"));
    auto* row = new QHBoxLayout(rowHolder);
    row->setContentsMargins(2, 4, 2, 4);
    row->setSpacing(0);
    m_uptime = addPart(row, AppIcon::clock, QStringLiteral("home_metric_uptime"));
    row->addWidget(divider());
    m_upload = addPart(row, AppIcon::upload, QStringLiteral("home_metric_upload"));
    row->addWidget(divider());
    m_download = addPart(row, AppIcon::download, QStringLiteral("home_metric_download"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (card) {
        auto* box = new RoundedBox;
        box->setFill(role::of(&AppColors::surface));
        box->setBorder(role::atPercent(&AppColors::border, 55));
        box->setRadius(12);
        box->setFixedHeight(58);
        auto* inner = new QHBoxLayout(box);
        inner->setContentsMargins(10, 0, 10, 0);
        inner->addWidget(rowHolder);
        layout->addWidget(box);
    } else {
        layout->addWidget(rowHolder);
    }
    setSample({});
}

void HomeConnectionMetrics::setSample(const LiveTrafficSample& sample)
{
    if (!m_connected) {
        m_uptime->setText(QStringLiteral("--:--:--"));
        m_upload->setText(QStringLiteral("-- MB/s"));
        m_download->setText(QStringLiteral("-- MB/s"));
        return;
    }
    m_uptime->setText(formatUptime(sample.uptimeSeconds));
    m_upload->setText(formatTrafficRate(sample.uploadRate));
    m_download->setText(formatTrafficRate(sample.downloadRate));
}

QString HomeConnectionMetrics::uptimeText() const
{
    return m_uptime->text();
}

QString HomeConnectionMetrics::uploadText() const
{
    return m_upload->text();
}

QString HomeConnectionMetrics::downloadText() const
{
    return m_download->text();
}
