#include "app/pages/rules/list/rule_import_confirm_dialog.h"

#include "app/pages/rules/dialogs/dialog_result.h"
#include "app/pages/rules/dialogs/rule_import_summary.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

constexpr int kRuleImportConfirmDialogNameLimit = 64;

} // namespace

RuleImportConfirmDialog::RuleImportConfirmDialog(
    const QString& suggestedName, const RuleFileParseResult& result, std::function<void(std::optional<QString>)> onResult, QWidget* parent)
    : QWidget(parent)
    , m_onResult(std::move(onResult))
{
    setObjectName(QStringLiteral("rule_import_confirm_dialog"));
    setFixedWidth(420);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(12);
    auto* title = new ThemedLabel(AppLocalizations::of(this).confirmImportRuleFile(), role::of(&AppColors::textPrimary), 18, 700, this);
    outer->addWidget(title);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new ThemedLabel(AppLocalizations::of(this).ruleGroupName(), role::of(&AppColors::textSecondary), 13, 500, body));
    m_name = new AppTextField(body);
    m_name->setObjectName(QStringLiteral("rule_import_name"));
    m_name->setMaxLength(kRuleImportConfirmDialogNameLimit);
    m_name->setText(suggestedName.left(kRuleImportConfirmDialogNameLimit));
    column->addWidget(m_name);
    column->addSpacing(4);
    column->addWidget(new RuleImportSummary(result, AppLocalizations::of(this).importConfirmNote(), body));
    column->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* cancel = new DialogActionButton(
        AppLocalizations::of(this).cancel(), [this] { m_onResult(std::nullopt); }, false, false, this);
    cancel->setObjectName(QStringLiteral("rule_import_cancel"));
    auto* confirmButton = new DialogActionButton(
        AppLocalizations::of(this).applyLocallyAndSync(), [this] { confirm(); }, true, false, this);
    confirmButton->setObjectName(QStringLiteral("rule_import_confirm"));
    row->addWidget(cancel, 1);
    row->addWidget(confirmButton, 1);
    outer->addLayout(row);
}

void RuleImportConfirmDialog::confirm()
{
    const QString name = m_name->text().trimmed();
    // A blank or over-long name keeps the dialog open.
    if (name.isEmpty() || name.size() > kRuleImportConfirmDialogNameLimit)
        return;
    m_onResult(name);
}

Future<std::optional<QString>> confirmFileImport(const QWidget* context, const QString& suggestedName, const RuleFileParseResult& result)
{
    return showDialogForResult<QString>(context, [&suggestedName, &result](std::function<void(std::optional<QString>)> answer) {
        return new RuleImportConfirmDialog(suggestedName, result, std::move(answer));
    });
}
