#include "app/shell/home/node_list_item.h"

#include "app/shell/home/node_rate_label.h"
#include "app/shell/home/node_traffic_rate_text.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/theme/theme_scope.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {
ColorRole toneRole(NodeListItem::LatencyTone tone)
{
    switch (tone) {
    case NodeListItem::LatencyTone::warning:
        return role::of(&AppColors::warning);
    case NodeListItem::LatencyTone::error:
        return role::of(&AppColors::danger);
    case NodeListItem::LatencyTone::secondary:
        break;
    }
    return role::of(&AppColors::textSecondary);
}
} // namespace

QString NodeListItem::latencyTextFor(const ServerNode& node, const LatencyFactorSource& factor)
{
    const std::optional<qint64> latency = homeDisplayLatency(node, factor);
    if (!latency)
        return QStringLiteral("—");
    if (*latency >= 0)
        return QString::number(*latency) + QStringLiteral("ms");
    const AppLocalizations& t = AppLocalizations::of(nullptr);
    if (node.probe().probeDegraded.value_or(false))
        return t.dnsAvailableLimitedSpeedTest();
    if (node.probe().probeTargetSideFailure)
        return t.slow();
    if (node.probe().probeCertificateRejected)
        return t.latencyCertificateRejected();
    return t.timeout();
}

NodeListItem::LatencyTone NodeListItem::latencyToneFor(const ServerNode& node, const LatencyFactorSource& factor)
{
    const std::optional<qint64> latency = homeDisplayLatency(node, factor);
    if (!latency || *latency >= 0)
        return LatencyTone::secondary;
    if (node.probe().probeDegraded.value_or(false) || node.probe().probeTargetSideFailure)
        return LatencyTone::warning;
    return LatencyTone::error;
}

QString NodeListItem::subtitleFor(const ServerNode& node)
{
    QString text = node.protocol().toUpper();
    if (const auto rate = nodeRateLabel(node))
        text += QStringLiteral("  ·  ") + *rate;
    return text;
}

NodeListItem::NodeListItem(Row row, QWidget* parent)
    : QWidget(parent)
    , m_row(std::move(row))
{
    m_chosen = m_row.selectedNode && m_row.selectedNode->name() == m_row.node.name();
    const LatencyTone tone = latencyToneFor(m_row.node, m_row.latencyFactor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Select ") + m_row.node.name());
    if (m_chosen)
        setAccessibleDescription(QStringLiteral("selected"));

    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(m_row.narrowWindow ? 14 : 16, 0, m_row.narrowWindow ? 14 : 16, gapBelow());
    line->setSpacing(0);

    auto* column = new QVBoxLayout;
    column->setSpacing(5);
    m_name = new ThemedLabel(
        m_row.node.name(), tone == LatencyTone::error ? role::of(&AppColors::danger) : role::of(&AppColors::textPrimary), 14, 600);
    m_name->setObjectName(QStringLiteral("node_name"));
    m_name->setWordWrap(true);
    m_name->setMaximumHeight(m_name->fontMetrics().lineSpacing() * 2);
    column->addWidget(m_name);

    m_subtitleLine = new QWidget;
    auto* subtitleRow = new QHBoxLayout(m_subtitleLine);
    subtitleRow->setContentsMargins(0, 0, 0, 0);
    subtitleRow->setSpacing(8);
    m_subtitle = new ThemedLabel(subtitleFor(m_row.node), role::of(&AppColors::textSecondary), 12);
    m_subtitle->setObjectName(QStringLiteral("node_subtitle"));
    m_subtitle->setMinimumWidth(0);
    m_subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    subtitleRow->addWidget(m_subtitle, 1);
    m_rates = new NodeTrafficRateText(m_row.node, m_row.trafficRate);
    m_rates->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    subtitleRow->addWidget(m_rates, 1);
    column->addWidget(m_subtitleLine);
    line->addLayout(column, 1);

    line->addSpacing(8);
    m_latency = new ThemedLabel(latencyTextFor(m_row.node, m_row.latencyFactor), toneRole(tone), 12, 500);
    m_latency->setObjectName(QStringLiteral("node_latency"));
    m_latency->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_latency->setWordWrap(true);
    m_latency->setMaximumWidth(72);
    m_latency->setAccessibleName(m_latency->text());
    line->addWidget(m_latency);

    line->addSpacing(2);
    const bool favourite = isFavorite();
    auto* star = new IconView(favourite ? AppIcon::favorite : AppIcon::favoriteBorder, 18,
        favourite ? role::of(&AppColors::textSecondary) : role::atPercent(&AppColors::textSecondary, 55));
    TapSurface::Options options;
    const QString name = m_row.node.name();
    auto toggle = m_row.onToggleFavorite;
    options.onTap = [toggle, name] {
        if (toggle)
            toggle(name);
    };
    options.minimumSize = 48;
    options.cornerRadius = 8;
    options.semanticLabel = favourite ? QStringLiteral("Remove from favorites") : QStringLiteral("Add to favorites");
    m_favorite = new TapSurface(star, std::move(options));
    m_favorite->setObjectName(QStringLiteral("node_favorite_") + name);
    m_favorite->setToolTip(m_favorite->accessibleName());
    star->setFixedSize(48, 48);
    line->addWidget(m_favorite);

    auto* markBox = new QWidget;
    markBox->setFixedWidth(22);
    auto* markLayout = new QHBoxLayout(markBox);
    markLayout->setContentsMargins(0, 0, 0, 0);
    if (m_chosen) {
        auto* mark = new IconView(AppIcon::check, 18, role::of(&AppColors::accent));
        mark->setObjectName(QStringLiteral("node_selected_mark"));
        markLayout->addWidget(mark);
    }
    line->addWidget(markBox);

    for (QWidget* passive : { static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_subtitle), static_cast<QWidget*>(m_rates),
             m_subtitleLine, static_cast<QWidget*>(m_latency), markBox })
        passive->setAttribute(Qt::WA_TransparentForMouseEvents);

    setMinimumHeight(rowHeight() + gapBelow());
    connect(&ThemeScope::instance(), &ThemeScope::colorsChanged, this, qOverload<>(&QWidget::update));
}

bool NodeListItem::isFavorite() const
{
    return m_row.favoriteNames.contains(m_row.node.name());
}

int NodeListItem::gapBelow() const
{
    if (!m_row.spaced)
        return 0;
    return m_row.narrowWindow ? 2 : 4;
}

void NodeListItem::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    m_rates->setRoomForRates(m_subtitleLine->width() >= 152);
}

void NodeListItem::paintEvent(QPaintEvent*)
{
    const AppColors c = AppColors::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, width(), height() - gapBelow());
    QPainterPath path;
    path.addRoundedRect(box, 8, 8);
    if (m_chosen)
        p.fillPath(path, QColor::fromRgba(colorAtPercent(c.accent, 3.5)));
    const AppThemePtr& theme = ThemeScope::instance().theme();
    if (theme && (m_pressed || m_hovered || hasFocus()))
        p.fillPath(path, QColor::fromRgba(m_pressed ? theme->splash : (m_hovered ? theme->hover : theme->highlight)));
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(QRectF(0, box.bottom() - 1, width(), 1), QColor::fromRgba(colorAtPercent(c.border, 32)));
}

void NodeListItem::select()
{
    if (m_row.onSelect)
        m_row.onSelect(m_row.node);
}

void NodeListItem::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    update();
}

void NodeListItem::mouseReleaseEvent(QMouseEvent* event)
{
    const bool wasPressed = m_pressed;
    m_pressed = false;
    update();
    if (wasPressed && rect().contains(event->position().toPoint()))
        select();
}

void NodeListItem::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        select();
        return;
    }
    QWidget::keyPressEvent(event);
}

void NodeListItem::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    m_hovered = true;
    update();
}

void NodeListItem::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    m_hovered = false;
    update();
}
