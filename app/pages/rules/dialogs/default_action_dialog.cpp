/*
 * Asks one question with a row of four buttons, each bound to its own answer: no value for cancel,
 * an action for the others. The dialog keeps no choice itself; a tap passes the answer straight to
 * onResult, and askDefaultAction() turns that into a future through showDialogForResult().
 */
#include "app/pages/rules/dialogs/default_action_dialog.h"

#include "app/pages/rules/dialogs/dialog_result.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

DefaultActionDialog::DefaultActionDialog(const QString& note, std::function<void(std::optional<RuleEntryAction>)> onResult, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("rule_default_action_dialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* title = new ThemedLabel(AppLocalizations::of(this).defaultActionForUnmarked(), role::of(&AppColors::textPrimary), 18, 700, this);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* text = new ThemedLabel(note, role::of(&AppColors::textSecondary), 14, 400, this);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    struct Choice {
        const char* key;
        QString label;
        std::optional<RuleEntryAction> action;
        bool primary;
    };
    const AppLocalizations& t = AppLocalizations::of(this);
    // Buttons appear in this order from left to right, and only proxy is drawn as primary. Tapping
    // the second one, for example, calls onResult with direct.
    for (const Choice& c : { Choice { "rule_default_action_cancel", t.cancel(), std::nullopt, false },
             Choice { "rule_default_action_direct", t.ruleCategoryDirect(), RuleEntryAction::direct, false },
             Choice { "rule_default_action_block", t.ruleActionShield(), RuleEntryAction::block, false },
             Choice { "rule_default_action_proxy", t.ruleCategoryProxy(), RuleEntryAction::proxy, true } }) {
        // Copied because c refers to an element of a temporary list that is gone after the loop,
        // while the button's lambda lives on.
        const std::optional<RuleEntryAction> action = c.action;
        auto* button = new DialogActionButton(
            c.label, [onResult, action] { onResult(action); }, c.primary, false, this);
        button->setObjectName(QLatin1String(c.key));
        row->addWidget(button, 1);
    }
    column->addLayout(row);
}

QString fileImportDefaultActionNote()
{
    return AppLocalizations::of().fileActionsUnaffected();
}

Future<std::optional<RuleEntryAction>> askDefaultAction(const QWidget* context, const QString& note)
{
    // Cancel closes the route with an empty answer and a tap outside gives no valid result, so
    // callers get nothing in both cases and can't tell them apart.
    return showDialogForResult<RuleEntryAction>(context,
        [note](std::function<void(std::optional<RuleEntryAction>)> answer) { return new DefaultActionDialog(note, std::move(answer)); });
}
