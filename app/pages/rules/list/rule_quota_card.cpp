#include "app/pages/rules/list/rule_quota_card.h"

#include "app/presenters/rules/rule_list_formats.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A 4-pixel track with the used part drawn over it.
class QuotaBar : public RoundedBox {
public:
    QuotaBar(double ratio, QRgb AppColors::*tone, QWidget* parent)
        : RoundedBox(parent)
        , m_ratio(ratio)
    {
        setObjectName(QStringLiteral("rule_quota_bar"));
        setFixedHeight(4);
        setRadius(4);
        setFill(role::atPercent(tone, 15));
        m_used = new RoundedBox(this);
        m_used->setRadius(4);
        m_used->setFill(role::of(tone));
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        RoundedBox::resizeEvent(event);
        m_used->setGeometry(0, 0, int(event->size().width() * m_ratio), 4);
    }

private:
    double m_ratio;
    RoundedBox* m_used;
};

} // namespace

double RuleQuotaCard::ratioOf(const RuleSubscriptionUsage& usage)
{
    if (usage.quotaEntryCount < 1)
        return 0;
    return std::clamp(double(usage.enabledEntryCount) / double(usage.quotaEntryCount), 0.0, 1.0);
}

bool RuleQuotaCard::isWarning(const RuleSubscriptionUsage& usage)
{
    return ratioOf(usage) > 0.8 || usage.enabledSubscriptions >= usage.quotaSubscriptions - 1;
}

RuleQuotaCard::RuleQuotaCard(const RuleSubscriptionUsage& usage, QWidget* parent)
    : RoundedBox(parent)
    , m_warning(isWarning(usage))
    , m_ratio(ratioOf(usage))
{
    setObjectName(QStringLiteral("rule_quota_card"));
    setRadius(12);
    setFill(role::of(&AppColors::surface));
    setBorder(role::of(&AppColors::border), 1.0);
    QRgb AppColors::*tone = m_warning ? &AppColors::danger : &AppColors::accent;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* icon = new IconView(
        m_warning ? AppIcon::warning : AppIcon::info, 18, role::of(m_warning ? &AppColors::danger : &AppColors::textSecondary), this);
    icon->setObjectName(QStringLiteral("rule_quota_icon"));
    row->addWidget(icon, 0, Qt::AlignTop);
    const AppLocalizations& t = AppLocalizations::of(this);
    const QString text = t.ruleQuotaSummary(usage.enabledSubscriptions, usage.quotaSubscriptions,
        formatCompactCount(usage.enabledEntryCount), formatCompactCount(usage.quotaEntryCount));
    auto* label = new ThemedLabel(text, role::of(m_warning ? &AppColors::danger : &AppColors::textSecondary), 13, 500, this);
    label->setObjectName(QStringLiteral("rule_quota_text"));
    label->setWordWrap(true);
    row->addWidget(label, 1);
    column->addLayout(row);

    column->addWidget(new QuotaBar(m_ratio, tone, this));

    if (usage.enabledEntryCount < usage.totalEntryCount) {
        auto* disabled = new ThemedLabel(t.ruleQuotaDisabledEntries(formatCompactCount(usage.totalEntryCount - usage.enabledEntryCount)),
            role::of(&AppColors::textMuted), 12, 400, this);
        disabled->setObjectName(QStringLiteral("rule_quota_disabled"));
        column->addWidget(disabled);
    }
}
