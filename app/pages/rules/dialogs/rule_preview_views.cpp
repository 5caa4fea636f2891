#include "app/pages/rules/dialogs/rule_preview_views.h"

#include "app/pages/rules/dialogs/rule_action_selector.h"
#include "app/routing/rule_sets/rule_count_format.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/icon_view.h"
#include "app/shell/kit/rounded_box.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

QString ruleFormatLabel(RuleSubscriptionFormat format)
{
    switch (format) {
    case RuleSubscriptionFormat::clashFull:
        return AppLocalizations::of().ruleFormatClashFull();
    case RuleSubscriptionFormat::clashProvider:
        return AppLocalizations::of().ruleFormatClashProvider();
    case RuleSubscriptionFormat::surge:
        return QStringLiteral("Surge");
    case RuleSubscriptionFormat::quantumult:
        return QStringLiteral("Quantumult X");
    case RuleSubscriptionFormat::shadowrocket:
        return QStringLiteral("Shadowrocket");
    case RuleSubscriptionFormat::v2rayPlaintext:
        return AppLocalizations::of().ruleFormatV2rayText();
    case RuleSubscriptionFormat::autoproxy:
        return QStringLiteral("AutoProxy");
    case RuleSubscriptionFormat::domainList:
        return AppLocalizations::of().ruleFormatDomainList();
    case RuleSubscriptionFormat::unknown:
        break;
    }
    return AppLocalizations::of().ruleFormatUnknown();
}

QWidget* makePreviewHeader(const RuleSubscriptionPreview& preview, QWidget* parent)
{
    auto* header = new QWidget(parent);
    header->setObjectName(QStringLiteral("rule_subscription_preview_header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new IconView(AppIcon::checkCircle, 22, role::of(&AppColors::success), header), 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    const QString line = ruleFormatLabel(preview.format) + QStringLiteral(" · ")
        + AppLocalizations::of(parent).ruleEntryCount(formatCompactCount(preview.totalEntries));
    auto* summary = new ThemedLabel(line, role::of(&AppColors::textPrimary), 16, 700, header);
    summary->setObjectName(QStringLiteral("rule_subscription_preview_summary"));
    summary->setWordWrap(true);
    column->addWidget(summary);
    auto* size = new ThemedLabel(formatRuleSize(preview.sizeBytes), role::of(&AppColors::textSecondary), 13, 400, header);
    size->setObjectName(QStringLiteral("rule_subscription_preview_size"));
    column->addWidget(size);
    row->addLayout(column, 1);
    return header;
}

QWidget* makeActionBreakdownRow(const RuleActionBreakdown& breakdown, QWidget* parent)
{
    auto* frame = new RoundedBox(parent);
    frame->setObjectName(QStringLiteral("rule_subscription_action_breakdown"));
    frame->setRadius(12);
    frame->setFill(role::of(&AppColors::surfaceRaised));
    frame->setBorder(role::of(&AppColors::border));
    frame->setMinimumHeight(24);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(8, 10, 8, 10);
    row->setSpacing(4);
    struct Bucket {
        int count;
        QString label;
        const char* key;
        QRgb AppColors::*tone;
    };
    const AppLocalizations& t = AppLocalizations::of(parent);
    const Bucket buckets[] = {
        { breakdown.direct, t.ruleCategoryDirect(), "direct", &AppColors::success },
        { breakdown.proxy, t.ruleCategoryProxy(), "proxy", &AppColors::accent },
        { breakdown.block, t.ruleActionBlockShort(), "block", &AppColors::danger },
        { breakdown.unspecified, t.ruleActionUnspecified(), "unspecified", &AppColors::textMuted },
    };
    for (const Bucket& b : buckets) {
        if (b.count == 0)
            continue;
        auto* cell = new QWidget(frame);
        cell->setObjectName(QStringLiteral("rule_subscription_breakdown_") + QLatin1String(b.key));
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* count = new ThemedLabel(formatCompactCount(b.count), role::of(b.tone), 20, 700, cell);
        count->setObjectName(cell->objectName() + QStringLiteral("_count"));
        count->setAlignment(Qt::AlignCenter);
        column->addWidget(count);
        auto* label = new ThemedLabel(b.label, role::of(&AppColors::textSecondary), 12, 500, cell);
        label->setAlignment(Qt::AlignCenter);
        column->addWidget(label);
        row->addWidget(cell, 1);
    }
    return frame;
}

QWidget* makeTintedNote(const QString& text, QRgb AppColors::*tone, const QString& key, QWidget* parent)
{
    auto* box = new RoundedBox(parent);
    box->setObjectName(key);
    box->setRadius(10);
    box->setFill(role::atPercent(tone, 10));
    box->setBorder(role::atPercent(tone, 30));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    row->addWidget(new IconView(tone == &AppColors::warning ? AppIcon::warning : AppIcon::info, 18, role::of(tone), box), 0, Qt::AlignTop);
    auto* label = new ThemedLabel(text, role::of(&AppColors::textPrimary), 13, 400, box);
    label->setObjectName(key + QStringLiteral("_text"));
    label->setWordWrap(true);
    row->addWidget(label, 1);
    return box;
}

QWidget* makeInlineActionsNote(QWidget* parent)
{
    return makeTintedNote(AppLocalizations::of(parent).ruleAllHaveActions(), &AppColors::info,
        QStringLiteral("rule_subscription_inline_actions_note"), parent);
}

QWidget* makeDefaultActionSelector(const QString& title, const QString& explanation, RuleSubscriptionAction selected,
    std::function<void(RuleSubscriptionAction)> onSelect, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("rule_subscription_default_action"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* titleLabel = new ThemedLabel(title, role::of(&AppColors::textPrimary), 14, 700, box);
    titleLabel->setObjectName(QStringLiteral("rule_subscription_default_action_title"));
    titleLabel->setWordWrap(true);
    column->addWidget(titleLabel);
    auto* explain = new ThemedLabel(explanation, role::of(&AppColors::textSecondary), 12, 400, box);
    explain->setObjectName(QStringLiteral("rule_subscription_default_action_explanation"));
    explain->setWordWrap(true);
    column->addWidget(explain);
    static constexpr RuleSubscriptionAction order[]
        = { RuleSubscriptionAction::direct, RuleSubscriptionAction::proxy, RuleSubscriptionAction::reject };
    const QList<RuleActionSelector::Segment> segments {
        { AppLocalizations::of(parent).ruleCategoryDirect(), AppIcon::arrowForward, QStringLiteral("rule_subscription_action_direct") },
        { AppLocalizations::of(parent).ruleCategoryProxy(), AppIcon::globalMode, QStringLiteral("rule_subscription_action_proxy") },
        { AppLocalizations::of(parent).ruleActionBlockShort(), AppIcon::close, QStringLiteral("rule_subscription_action_reject") },
    };
    const int index = selected == RuleSubscriptionAction::direct ? 0 : selected == RuleSubscriptionAction::proxy ? 1 : 2;
    auto* selector = new RuleActionSelector(
        segments, index,
        [onSelect = std::move(onSelect)](int i) {
            if (onSelect)
                onSelect(order[i]);
        },
        box);
    column->addWidget(selector);
    return box;
}
