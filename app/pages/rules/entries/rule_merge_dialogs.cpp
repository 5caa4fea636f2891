/*
 * Builds the confirmation shown before a rule file is merged and the text shown after it. The
 * dialog content is put together first, then showChoices adds the buttons, opens the dialog and
 * hands back a future with the value of the button that closed it. confirmMergeImport narrows that
 * value to a plain bool, so callers need no knowledge of the dialog. The success text needs no
 * dialog and is put together from the counts alone.
 */
#include "app/pages/rules/entries/rule_merge_dialogs.h"

#include "app/pages/rules/dialogs/rule_import_summary.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

ThemedLabel* wrapped(const QString& text, ColorRole color, int size, int weight = 400)
{
    auto* label = new ThemedLabel(text, std::move(color), size, weight);
    label->setWordWrap(true);
    return label;
}

// The content with its buttons; each closes the dialog with its value.
struct Choice {
    const char* key;
    QString label;
    QVariant value;
    bool primary = false;
};

// The buttons must be in the content before the dialog opens, but the route they close exists only
// afterwards. They therefore share a holder that is empty while they are built and filled once
// showAppDialog returns; a click with no live route does nothing.
Future<QVariant> showChoices(const QWidget* context, QWidget* content, QVBoxLayout* column, const QList<Choice>& choices)
{
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    for (const Choice& c : choices) {
        const QVariant value = c.value;
        auto* button = new DialogActionButton(
            c.label,
            [route, value] {
                if (*route)
                    (*route)->close(value);
            },
            c.primary);
        button->setObjectName(QString::fromLatin1(c.key));
        row->addWidget(button, 1);
    }
    column->addSpacing(16);
    column->addLayout(row);
    const ShownDialog shown = showAppDialog(context, content);
    *route = shown.route;
    return shown.result;
}

} // namespace

Future<bool> confirmMergeImport(const QWidget* context, const RuleFileParseResult& result)
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("rule_merge_confirm_dialog"));
    content->setFixedWidth(420);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(wrapped(AppLocalizations::of(context).confirmMergeRuleFile(), role::of(&AppColors::textPrimary), 18, 700));
    column->addSpacing(8);
    column->addWidget(new RuleImportSummary(result, AppLocalizations::of(context).mergeImportNote()));
    const Future<QVariant> chosen = showChoices(context, content, column,
        { { "rule_merge_cancel", AppLocalizations::of(context).cancel(), QVariant(false) },
            { "rule_merge_confirm", AppLocalizations::of(context).applyLocallyAndSync(), QVariant(true), true } });
    Completer<bool> answer;
    // A failed future counts as a refusal, and so does a result without a value, because an
    // invalid QVariant converts to false.
    chosen.onReady([chosen, answer]() mutable { answer.complete(!chosen.hasError() && chosen.result().toBool()); });
    return answer.future();
}

QString ruleMergeSuccessText(const QWidget* context, const RuleMergeSummary& summary)
{
    const AppLocalizations& t = AppLocalizations::of(context);
    QString text = t.ruleMergeApplied(summary.applied);
    // A count of 0 adds nothing: 12 applied, 0 local-only and 3 skipped give the applied part
    // followed by the skipped part.
    if (summary.localOnly >= 1)
        text += t.ruleMergeLocalOnlyPart(summary.localOnly);
    if (summary.skipped >= 1)
        text += t.ruleMergeSkippedPart(summary.skipped);
    return text;
}
