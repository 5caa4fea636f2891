#include "app/pages/rules/list/default_action_dialog.h"

#include "app/pages/rules/list/dialog_result.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

DefaultActionDialog::DefaultActionDialog(const QString& note, std::function<void(std::optional<RuleEntryAction>)> onResult, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("rule_default_action_dialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* title = new ThemedLabel(QStringLiteral("无动作规则默认如何处理？"), role::of(&AppColors::textPrimary), 18, 700, this);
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
        const char* label;
        std::optional<RuleEntryAction> action;
        bool primary;
    };
    for (const Choice& c : { Choice { "rule_default_action_cancel", "取消", std::nullopt, false },
             Choice { "rule_default_action_direct", "直连", RuleEntryAction::direct, false },
             Choice { "rule_default_action_block", "屏蔽", RuleEntryAction::block, false },
             Choice { "rule_default_action_proxy", "代理", RuleEntryAction::proxy, true } }) {
        const std::optional<RuleEntryAction> action = c.action;
        auto* button = new DialogActionButton(
            QString::fromUtf8(c.label), [onResult, action] { onResult(action); }, c.primary, false, this);
        button->setObjectName(QLatin1String(c.key));
        row->addWidget(button, 1);
    }
    column->addLayout(row);
}

QString fileImportDefaultActionNote()
{
    return QStringLiteral("文件中已写明 DIRECT / PROXY / REJECT 的规则不受此选项影响。");
}

Future<std::optional<RuleEntryAction>> askDefaultAction(const QWidget* context, const QString& note)
{
    return showDialogForResult<RuleEntryAction>(context,
        [note](std::function<void(std::optional<RuleEntryAction>)> answer) { return new DefaultActionDialog(note, std::move(answer)); });
}
