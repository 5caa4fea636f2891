/*
 * Builds a form for one rule and hands the answer back through a future. The host field drives
 * render(), which gates the add button, and the selector writes m_action; submit() combines host
 * and action into an entry. Cancel and submit both answer through m_onDone, which is emptied as it
 * is called, so a dialog answers at most once. showAddRuleEntryDialog() keeps that answer in a
 * shared slot, closes the route and completes the future from the slot when the route's result
 * arrives.
 */
#include "app/pages/rules/dialogs/add_rule_entry_dialog.h"

#include "app/pages/rules/dialogs/rule_action_selector.h"
#include "app/shell/kit/app_dialog_frame.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/dialog_action_button.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/themed_text_field.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/modal_route.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

namespace {

constexpr int kDialogWidth = 360;
constexpr int kFrameMargins = 48;
// Turns a segment index into an action, so it must keep the order in which the constructor lists
// the segments.
constexpr RuleEntryAction kOrder[] = { RuleEntryAction::direct, RuleEntryAction::proxy, RuleEntryAction::block };

} // namespace

AddRuleEntryDialog::AddRuleEntryDialog(std::function<void(std::optional<RuleEntry>)> onDone, QWidget* parent)
    : QWidget(parent)
    , m_onDone(std::move(onDone))
{
    setObjectName(QStringLiteral("add_rule_entry_dialog"));
    // 360 - 48 leaves 312 for the content.
    setFixedWidth(kDialogWidth - kFrameMargins);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(new ThemedLabel(AppLocalizations::of(this).addRuleTitle(), role::of(&AppColors::textPrimary), 20, 700, this));

    m_host
        = new ThemedTextField(QStringLiteral("Host"), AppIcon::routingRules, false, QStringLiteral("add_rule_entry_host"), nullptr, this);
    m_host->field()->setPlaceholderText(QStringLiteral("foo.com / full:bar.com / 1.2.3.0/24 / geosite:cn"));
    m_host->field()->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    connect(m_host->field(), &QLineEdit::textChanged, this, &AddRuleEntryDialog::render);
    connect(m_host->field(), &QLineEdit::returnPressed, this, &AddRuleEntryDialog::submit);
    column->addWidget(m_host);

    // The starting index 1 is proxy in kOrder and must match the initial m_action: the selector
    // reports only changes, so a mismatch would show one action and submit another.
    m_selector = new RuleActionSelector(
        {
            { AppLocalizations::of(this).ruleCategoryDirect(), AppIcon::arrowForward, QStringLiteral("add_rule_entry_action_direct") },
            { AppLocalizations::of(this).ruleCategoryProxy(), AppIcon::globalMode, QStringLiteral("add_rule_entry_action_proxy") },
            { AppLocalizations::of(this).ruleActionBlockShort(), AppIcon::close, QStringLiteral("add_rule_entry_action_block") },
        },
        1, [this](int i) { m_action = kOrder[i]; }, this);
    column->addWidget(m_selector);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* cancel = new DialogActionButton(
        AppLocalizations::of(this).cancel(),
        [this] {
            // The member is emptied before the call runs, so a second tap finds nothing left to
            // call.
            if (m_onDone)
                std::exchange(m_onDone, {})(std::nullopt);
        },
        false, false, this);
    cancel->setObjectName(QStringLiteral("add_rule_entry_cancel"));
    m_add = new DialogActionButton(
        AppLocalizations::of(this).addAction(), [this] { submit(); }, true, false, this);
    m_add->setObjectName(QStringLiteral("add_rule_entry_add"));
    buttons->addWidget(cancel, 1);
    buttons->addWidget(m_add, 1);
    column->addLayout(buttons);
    // Comes last because render() uses both m_host and m_add; the field is still empty, so the
    // button starts disabled.
    render();
}

void AddRuleEntryDialog::render()
{
    m_add->setSurfaceEnabled(!m_host->field()->text().trimmed().isEmpty());
}

void AddRuleEntryDialog::submit()
{
    const QString host = m_host->field()->text().trimmed();
    // Return in the field gets here without the add button, so the empty check is needed again: "
    // foo.com " goes on as "foo.com", while blanks alone are ignored.
    if (host.isEmpty() || !m_onDone)
        return;
    std::exchange(m_onDone, {})(RuleEntry(host, m_action, true));
}

Future<std::optional<RuleEntry>> showAddRuleEntryDialog(const QWidget* context)
{
    // The callback is needed before the route exists, so both share this pointer, which is filled
    // in after the dialog is shown.
    auto route = std::make_shared<QPointer<ModalRoute>>();
    auto chosen = std::make_shared<std::optional<RuleEntry>>();
    auto* dialog = new AddRuleEntryDialog([route, chosen](std::optional<RuleEntry> entry) {
        *chosen = std::move(entry);
        if (*route && !(*route)->isClosed())
            (*route)->close();
    });
    ShownDialog shown = showAppDialog(context, dialog);
    if (!shown.route)
        return Future<std::optional<RuleEntry>>::ready(std::nullopt);
    *route = shown.route;
    Completer<std::optional<RuleEntry>> done;
    // The slot is read only once the route has finished; a dismissal without an answer leaves it
    // empty and yields nothing.
    shown.result.onReady([chosen, done]() mutable { done.complete(std::optional<RuleEntry>(*chosen)); });
    return done.future();
}
