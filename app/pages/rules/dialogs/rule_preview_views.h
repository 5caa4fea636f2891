#pragma once

// The pieces the add-subscription dialog shows a preview with: the header line (format, entry
// count, size), the row of action counts, the note for sets whose entries all carry an
// action, tinted note boxes and the default-action choice, in the user's language.
//
// Keys: "rule_subscription_preview_header", "rule_subscription_action_breakdown" with cells
// "rule_subscription_breakdown_<direct|proxy|block|unspecified>",
// "rule_subscription_inline_actions_note", "rule_subscription_default_action" with segments
// "rule_subscription_action_<direct|proxy|reject>".

#include "app/routing/rule_sets/rule_subscription_preview.h"
#include "app/shell/kit/color_role.h"

#include <QWidget>

#include <functional>

// The label of a format.
QString ruleFormatLabel(RuleSubscriptionFormat format);

QWidget* makePreviewHeader(const RuleSubscriptionPreview& preview, QWidget* parent = nullptr);
// One equal-width cell per non-zero count, in the order direct, proxy, block, unspecified.
QWidget* makeActionBreakdownRow(const RuleActionBreakdown& breakdown, QWidget* parent = nullptr);
// A rounded box tinted in tone holding text.
QWidget* makeTintedNote(const QString& text, QRgb AppColors::*tone, const QString& key, QWidget* parent = nullptr);
QWidget* makeInlineActionsNote(QWidget* parent = nullptr);
// A bold title, an explanation and the three actions direct, proxy, reject.
QWidget* makeDefaultActionSelector(const QString& title, const QString& explanation, RuleSubscriptionAction selected,
    std::function<void(RuleSubscriptionAction)> onSelect, QWidget* parent = nullptr);
