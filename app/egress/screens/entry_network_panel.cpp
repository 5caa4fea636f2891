#include "app/egress/screens/entry_network_panel.h"

#include "app/egress/entry_pool.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/color_role.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The icon font's "refresh".
constexpr char32_t kRecheckIcon = 0xE514;
constexpr QRgb kOnAccent = 0xFFFFFFFF;
constexpr int kRecheckHeight = 36;
constexpr int kRecheckIconSize = 18;
constexpr int kRecheckInsetStart = 14;
constexpr int kRecheckInsetEnd = 16;
constexpr int kRecheckGap = 8;

} // namespace

EntryNetworkPanel::EntryNetworkPanel(bool compact, QWidget* parent, EntryPool* pool)
    : QWidget(parent)
    , m_pool(pool ? *pool : EntryPool::instance())
    , m_compact(compact)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_box = new RoundedBox(this);
    m_box->setObjectName(QStringLiteral("entry_network_panel"));
    m_box->setRadius(14);
    m_box->setFill(role::of(&AppColors::surface));
    m_box->setBorder(role::of(&AppColors::border));
    outer->addWidget(m_box);

    auto* column = new QVBoxLayout(m_box);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    m_title = new ThemedLabel(QString(), role::of(&AppColors::textPrimary), 15, 600, m_box);
    m_title->setObjectName(QStringLiteral("entry_network_title"));
    column->addWidget(m_title);
    m_status = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 13, 400, m_box);
    m_status->setObjectName(QStringLiteral("entry_network_status"));
    m_status->setWordWrap(true);
    column->addWidget(m_status);
    m_result = new ThemedLabel(QString(), role::of(&AppColors::textPrimary), 13, 500, m_box);
    m_result->setObjectName(QStringLiteral("entry_network_result"));
    m_result->setWordWrap(true);
    column->addWidget(m_result);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    // The tools page's action look: filled with the accent, 36 high, white icon and label.
    m_recheck = new QPushButton(m_box);
    m_recheck->setObjectName(QStringLiteral("entry_network_recheck"));
    applyButtonLook(m_recheck, ButtonLook::filled);
    m_recheck->setMinimumHeight(kRecheckHeight);
    m_recheck->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* inside = new QHBoxLayout(m_recheck);
    inside->setContentsMargins(kRecheckInsetStart, 0, kRecheckInsetEnd, 0);
    inside->setSpacing(kRecheckGap);
    m_recheckIcon = new IconView(kRecheckIcon, kRecheckIconSize, role::fixed(kOnAccent), m_recheck);
    m_spinner = new ProgressRing(role::fixed(kOnAccent), 2.0, m_recheck);
    m_spinner->setFixedSize(kRecheckIconSize, kRecheckIconSize);
    m_spinner->setValue(std::nullopt);
    m_recheckLabel = new ThemedLabel(QString(), role::fixed(kOnAccent), 14, 400, m_recheck);
    m_recheckLabel->setObjectName(QStringLiteral("entry_network_recheck_label"));
    for (QWidget* part : { static_cast<QWidget*>(m_recheckIcon), static_cast<QWidget*>(m_spinner), static_cast<QWidget*>(m_recheckLabel) })
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    inside->addWidget(m_recheckIcon);
    inside->addWidget(m_spinner);
    inside->addWidget(m_recheckLabel, 1);
    controls->addWidget(m_recheck);
    m_dismiss = new QPushButton(m_box);
    m_dismiss->setObjectName(QStringLiteral("entry_network_dismiss"));
    applyButtonLook(m_dismiss, ButtonLook::text);
    controls->addWidget(m_dismiss);
    controls->addStretch(1);
    column->addLayout(controls);

    // The panel does not wait: the pool's values carry the progress and the result.
    connect(
        m_recheck, &QPushButton::clicked, this, [this] { spawn(m_pool.networkRecheck(true), QStringLiteral("entry network recheck")); });
    connect(m_dismiss, &QPushButton::clicked, this, [this] { spawn(m_pool.dismissNetworkHint(), QStringLiteral("entry hint dismissal")); });
    connect(m_pool.observable(), &EntryPoolObservable::changed, this, &EntryNetworkPanel::refresh);
    refresh();
}

void EntryNetworkPanel::setTopGap(int gap)
{
    layout()->setContentsMargins(0, gap, 0, 0);
}

void EntryNetworkPanel::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LocaleChange)
        refresh();
}

void EntryNetworkPanel::refresh()
{
    const AppLocalizations& l = AppLocalizations::of(this);
    const bool hint = m_pool.hint().has_value();
    const std::optional<EntryNetworkRecheckResult>& outcome = m_pool.outcome();
    const bool busy = m_pool.busy();
    if (m_compact && !hint && !outcome) {
        setVisible(false);
        return;
    }
    setVisible(true);
    m_title->setText(l.entryNetworkTitle());
    m_status->setText(hint ? l.entryNetworkHint() : l.entryNetworkDescription());
    m_result->setVisible(outcome.has_value());
    if (outcome) {
        switch (outcome->status) {
        case EntryNetworkRecheckStatus::updated:
            m_result->setText(l.entryNetworkUpdated());
            break;
        case EntryNetworkRecheckStatus::stillSuitable:
            m_result->setText(l.entryNetworkStillSuitable());
            break;
        case EntryNetworkRecheckStatus::unsupported:
            m_result->setText(l.entryNetworkUnsupported());
            break;
        case EntryNetworkRecheckStatus::failed:
            m_result->setText(outcome->reason == QStringLiteral("own_tunnel") ? l.entryNetworkOwnTunnel() : l.entryNetworkFailed());
            break;
        }
    }
    m_recheckLabel->setText(busy ? l.entryNetworkChecking() : l.entryNetworkRecheck());
    m_recheckIcon->setVisible(!busy);
    m_spinner->setVisible(busy);
    m_recheck->setEnabled(!busy);
    // Wide enough for the longer of its two labels in this language, so it neither clips nor
    // changes width when a check starts.
    const QFontMetrics metrics(m_recheckLabel->font());
    const int labelWidth
        = std::max(metrics.horizontalAdvance(l.entryNetworkRecheck()), metrics.horizontalAdvance(l.entryNetworkChecking()));
    m_recheck->setFixedWidth(kRecheckInsetStart + kRecheckIconSize + kRecheckGap + labelWidth + kRecheckInsetEnd);
    m_dismiss->setText(l.entryNetworkDismiss());
    m_dismiss->setVisible(m_compact || hint);
    m_dismiss->setEnabled(!busy);
}
