#pragma once

// Asked before a rule file is read: what rules without an action of their own do. Rules that
// name DIRECT, PROXY or REJECT keep theirs; the note under the title says so (the list page's
// import and the entries page's merge word it slightly differently).
//
// Keys: "rule_default_action_dialog", "rule_default_action_cancel", "rule_default_action_direct",
// "rule_default_action_block", "rule_default_action_proxy".

#include "app/routing/rule_sets/rule_subscription_enums.h"
#include "app/runtime/future.h"

#include <QWidget>

#include <functional>
#include <optional>

class DefaultActionDialog : public QWidget {
    Q_OBJECT
public:
    DefaultActionDialog(const QString& note, std::function<void(std::optional<RuleEntryAction>)> onResult, QWidget* parent = nullptr);
};

// The chosen action; nothing when cancelled or dismissed.
Future<std::optional<RuleEntryAction>> askDefaultAction(const QWidget* context, const QString& note);
// The list page's note.
QString fileImportDefaultActionNote();
