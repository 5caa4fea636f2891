#include "app/pages/tools/tool_card.h"

#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/progress_ring.h"
#include "app/shell/kit/tap_surface.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

ToolCard::ToolCard(const QString& id, char32_t icon, const QString& title, const QString& buttonLabel, std::function<void()> action,
    std::function<void(const QString&)> copy, QWidget* parent)
    : RoundedBox(parent)
    , m_title(title)
    , m_buttonLabel(buttonLabel)
{
    setObjectName(QStringLiteral("tools_card_") + id);
    setRadius(16);
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border), 1.0);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* tile = new RoundedBox(this);
    tile->setRadius(10);
    tile->setFill(role::atPercent(&AppColors::accent, 12));
    tile->setFixedSize(36, 36);
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new IconView(icon, 20, role::of(&AppColors::accent), tile), 0, Qt::AlignCenter);
    header->addWidget(tile);
    auto* heading = new ThemedLabel(title, role::of(&AppColors::textPrimary), 16, 600, this);
    heading->setObjectName(QStringLiteral("tools_title_") + id);
    header->addWidget(heading, 1);

    auto* copyIcon = new IconView(AppIcon::copy, 18, role::of(&AppColors::textSecondary));
    copyIcon->setFixedSize(32, 32);
    TapSurface::Options copyOptions;
    copyOptions.onTap = [this, copy = std::move(copy)] { copy(m_result); };
    copyOptions.semanticLabel = AppLocalizations::of(parent).copy();
    copyOptions.minimumSize = 32;
    m_copy = new TapSurface(copyIcon, copyOptions, this);
    m_copy->setObjectName(QStringLiteral("tools_copy_") + title);
    m_copy->setToolTip(AppLocalizations::of(parent).copy());
    header->addWidget(m_copy);

    m_run = new QPushButton(buttonLabel, this);
    m_run->setObjectName(QStringLiteral("tools_run_") + id);
    m_run->setMinimumHeight(36);
    m_run->setMinimumWidth(132);
    applyButtonLook(m_run, ButtonLook::filled);
    m_ring = new ProgressRing(role::fixed(0xFFFFFFFF), 2.0, m_run);
    m_ring->setFixedSize(16, 16);
    auto* ringLayout = new QHBoxLayout(m_run);
    ringLayout->setContentsMargins(0, 0, 0, 0);
    ringLayout->addWidget(m_ring, 0, Qt::AlignCenter);
    connect(m_run, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    header->addWidget(m_run);
    column->addLayout(header);

    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(8);
    column->addLayout(m_body);

    m_resultLabel = new ThemedLabel(QString(), role::of(&AppColors::textSecondary), 13, 400, this);
    m_resultLabel->setObjectName(QStringLiteral("tools_result_") + id);
    m_resultLabel->setWordWrap(true);
    m_resultLabel->setTextFormat(Qt::PlainText);
    m_resultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_resultLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    column->addWidget(m_resultLabel);
    updateControls();
}

void ToolCard::setBusy(bool busy)
{
    m_busy = busy;
    updateControls();
}

void ToolCard::setResult(const QString& text)
{
    m_result = text;
    m_resultLabel->setText(text);
    updateControls();
}

void ToolCard::setPlaceholder(const QString& text)
{
    m_placeholder = text;
    updateControls();
}

void ToolCard::updateControls()
{
    m_run->setEnabled(!m_busy);
    m_run->setText(m_busy ? QString() : m_buttonLabel);
    m_ring->setVisible(m_busy);
    m_copy->setVisible(!m_result.trimmed().isEmpty() && m_result != m_placeholder);
}
