/*
 * Shows a subscription's rules and carries the user's edits to RuleSubscriptions. m_loaded holds
 * the rows fetched so far; adding, changing and deleting alter it first, call bump, then wait for
 * the service, and either undo the row or go on to afterEdit. The generation that bump raises
 * makes visibleEntries filter again and makes loadTask drop a page that was asked for before the
 * edit. The work runs in coroutines on the main thread, and after a wait they test a QPointer to
 * the page before touching it, since the page can be closed meanwhile.
 */
#include "app/pages/rules/entries/rule_sub_editor.h"

#include "app/log/secure_logger.h"
#include "app/pages/rules/dialogs/add_rule_entry_dialog.h"
#include "app/pages/rules/dialogs/default_action_dialog.h"
#include "app/pages/rules/dialogs/rule_file_picker.h"
#include "app/pages/rules/entries/rule_entry_action_chip.h"
#include "app/pages/rules/entries/rule_entry_list_view.h"
#include "app/pages/rules/entries/rule_merge_dialogs.h"
#include "app/pages/rules/texts/rule_texts.h"
#include "app/presenters/rules/rule_entry_paging.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_entry_page.h"
#include "app/routing/rule_sets/rule_merge_import.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_text_field.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/button_look.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/subpage_header.h"
#include "app/shell/kit/themed_label.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"
#include "app/shell/navigator.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace {

void ruleSubEditorLog(const QString& line)
{
    appLog(QStringLiteral("[RuleSubEditor] ") + line);
}

// A format error's wording, else the fallback.
QString editFailureText(const std::exception_ptr& error, const QString& fallback)
{
    // An error that ruleFormatErrorText has no wording for gives an empty optional, and the
    // caller's fallback is used.
    return ruleFormatErrorText(AppLocalizations::of(), error).value_or(fallback);
}

} // namespace

// m_routing is bound from m_inputs, not from the moved-from parameter. This relies on m_inputs
// being declared before m_routing in the class, because members are initialized in declaration
// order.
RuleSubEditor::RuleSubEditor(Inputs inputs, QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_routing(m_inputs.routing ? *m_inputs.routing : RoutingRulesApply::instance())
{
    setObjectName(QStringLiteral("rule_sub_editor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (!m_inputs.embedded) {
        auto* header = new SubpageHeader(m_inputs.subscription.name, [this] {
            if (Navigator* navigator = Navigator::of(this))
                navigator->pop();
        });
        header->setObjectName(QStringLiteral("rule_entry_header"));
        column->addWidget(header);
    }
    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 8, 16, 0);
    body->setSpacing(8);
    m_banner = new ThemedLabel(QString(), role::of(&AppColors::textMuted), 14);
    m_banner->setObjectName(QStringLiteral("rule-entry-pending-sync"));
    m_banner->setWordWrap(true);
    m_banner->hide();
    body->addWidget(m_banner);

    m_search = new AppTextField;
    m_search->setObjectName(QStringLiteral("rule_entry_search"));
    m_search->setPlaceholderText(AppLocalizations::of(this).searchHost());
    body->addWidget(m_search);
    connect(m_search, &QLineEdit::textChanged, this, [this] {
        // Each change of the text restarts the wait, so the filter runs 300 ms after the last
        // keystroke and not once per letter.
        m_debounce.cancel();
        m_debounce = Clock::instance().singleShot(kSearchDebounce, this, [this] {
            m_query = m_search->text().trimmed().toLower();
            // A plain redraw is enough here: the cache in visibleEntries compares the query
            // itself. Calling bump would also make a page in flight be asked for again.
            redraw();
        });
    });

    m_error = new ThemedLabel(QString(), role::of(&AppColors::danger), 13);
    m_error->setObjectName(QStringLiteral("rule_entry_error"));
    m_error->hide();
    body->addWidget(m_error);

    RuleEntryListView::Callbacks callbacks;
    callbacks.onChangeAction = [this](const RuleEntry& e, RuleEntryAction a) { changeAction(e, a); };
    callbacks.onDelete = [this](const RuleEntry& e) { deleteEntry(e); };
    callbacks.confirmDelete = [this](const RuleEntry& e) { return confirmDeleteRule(e); };
    // The footer button and scrolling near the end share one entry point. Both may fire for the
    // same page, as loadNextPage ignores calls while a page is loading.
    callbacks.onLoadMore = [this] { loadNextPage(); };
    callbacks.onNearEnd = [this] { loadNextPage(); };
    m_list = new RuleEntryListView(std::move(callbacks));
    body->addWidget(m_list, 1);
    column->addLayout(body, 1);

    // The two buttons float over the list's lower end.
    m_buttons = new QWidget(this);
    m_buttons->setObjectName(QStringLiteral("rule_entry_buttons"));
    auto* line = new QHBoxLayout(m_buttons);
    line->setContentsMargins(0, 0, 0, 0);
    m_import = new QPushButton(AppLocalizations::of(this).importRuleFile());
    m_import->setObjectName(QStringLiteral("import-rule-file"));
    line->addWidget(m_import);
    m_add = new QPushButton(AppLocalizations::of(this).addRuleTitle());
    m_add->setObjectName(QStringLiteral("add-rule-entry"));
    line->addWidget(m_add);
    m_buttons->raise();
    applyButtonLook(m_import, ButtonLook::outlined);
    applyButtonLook(m_add, ButtonLook::filled);
    connect(m_add, &QPushButton::clicked, this, [this] { spawn(addFromDialog(), QStringLiteral("rule entry add dialog")); });
    connect(m_import, &QPushButton::clicked, this, [this] { spawn(importFromChooser(), QStringLiteral("rule file chooser")); });

    connect(&RuleSubscriptions::instance(), &RuleSubscriptions::changed, this, [this] { redraw(); });
    // The first redraw fills the still empty page, then the first fetch starts. Both need the
    // banner, list and buttons created above.
    redraw();
    loadNextPage();
}

RuleSubEditor::~RuleSubEditor()
{
    // The waiting search callback uses this page's members, so it is cancelled before they are
    // destroyed.
    m_debounce.cancel();
}

void RuleSubEditor::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeButtons();
}

void RuleSubEditor::placeButtons()
{
    // The buttons keep 16 pixels from the right and lower edges. In a page 400 wide, buttons 220
    // wide start at x = 400 - 220 - 16 = 164. Redraw calls this as well as resizing, so a changed
    // size hint is picked up.
    const QSize hint = m_buttons->sizeHint();
    m_buttons->setGeometry(width() - hint.width() - 16, height() - hint.height() - 16, hint.width(), hint.height());
    m_buttons->raise();
}

RuleEntryList RuleSubEditor::overlaid(const RuleEntryList& entries)
{
    RuleSubscriptions& service = RuleSubscriptions::instance();
    // Edits still waiting for the service are laid over the given rows, so that a page fetched
    // from the service does not bring back the state before the edit.
    return mergePendingIntoEntries(entries, service.pendingMutationsFor(service.currentScope(), subscriptionId()));
}

RuleEntryList RuleSubEditor::visibleEntries()
{
    // The filtered list is kept until the generation, the action filter or the query differs. The
    // cached generation starts at -1 and the page's at 0, so the first call fills the cache. Code
    // that alters m_loaded must call bump, or the old rows stay on screen.
    if (m_visible.generation != m_generation || m_visible.filter != m_inputs.actionFilter || m_visible.query != m_query) {
        m_visible.entries = filterEntries(overlaid(m_loaded), m_inputs.actionFilter, m_query);
        m_visible.generation = m_generation;
        m_visible.filter = m_inputs.actionFilter;
        m_visible.query = m_query;
    }
    return m_visible.entries;
}

void RuleSubEditor::bump()
{
    // The number goes up before the redraw, because redraw reads the rows through the cache that
    // this number invalidates.
    ++m_generation;
    redraw();
}

void RuleSubEditor::redraw()
{
    const int pending = RuleSubscriptions::instance().pendingChangeCount(subscriptionId());
    if (pending > 0) {
        m_banner->setText(AppLocalizations::of(this).pendingChangesBanner(pending));
        m_banner->show();
    } else {
        m_banner->hide();
    }
    m_error->setVisible(m_errorText.has_value());
    // The label shows the first line of the message only; the toast raised in loadTask gets the
    // whole text.
    if (m_errorText)
        m_error->setText(m_errorText->section(QLatin1Char('\n'), 0, 0));
    // Loading wins over the other two states, so the spinner replaces the load-more footer during
    // a fetch. The footer disappears once the last page has come.
    const RuleEntryListView::Footer footer = m_loading ? RuleEntryListView::Footer::spinner
        : !m_exhausted                                 ? RuleEntryListView::Footer::loadMore
                                                       : RuleEntryListView::Footer::none;
    m_list->setEntries(visibleEntries(), footer);
    placeButtons();
}

// ---- paging

void RuleSubEditor::loadNextPage()
{
    // One fetch at a time: a second one would start from the same cursor. After a failure
    // m_loading is false and m_exhausted unchanged, so the same call serves as the retry.
    if (m_loading || m_exhausted)
        return;
    spawn(loadTask(), QStringLiteral("rule entries page"));
}

QCoro::Task<void> RuleSubEditor::loadTask()
{
    QPointer<RuleSubEditor> self(this);
    // A copy of the id, so that the log line after the wait can be written even when the page is
    // gone.
    const QString id = subscriptionId();
    for (;;) {
        // Remembered for the comparison after the wait. The redraw below is deliberately not a
        // bump: raising the generation here would make the page look edited and the loop would ask
        // again without end.
        const int noted = m_generation;
        m_loading = true;
        m_errorText.reset();
        redraw();
        std::optional<RuleEntryPage> page;
        std::exception_ptr failure;
        try {
            const Future<RuleEntryPage> asked = RuleSubscriptions::instance().fetchEntriesPage(id, m_cursor, m_inputs.actionFilter);
            page = co_await asked;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            ruleSubEditorLog(QStringLiteral("list_rule_entries failed for id=") + id + QStringLiteral(": ") + ruleErrorText(failure));
            if (!self)
                co_return;
            const QString message = withTraceId(failure, QStringLiteral("rule-subscription-entries-load"),
                AppLocalizations::of(this).loadRulesFailedRetry(), traceIdLabel());
            m_errorText = message;
            m_loading = false;
            // Even without a new page, queued edits are laid over the rows already loaded.
            m_loaded = overlaid(m_loaded);
            bump();
            showErrorToast(this, message);
            co_return;
        }
        if (!self)
            co_return;
        // With generation 4 noted and a rule deleted during the wait, the generation is now 5 and
        // the answer may still hold the deleted rule. The page is dropped, and since m_cursor has
        // not moved, the next round asks for the same one.
        if (m_generation != noted) {
            // An edit happened meanwhile: the page is asked for again.
            m_loading = false;
            continue;
        }
        // New rows are merged by key with the loaded ones, then the queued edits are laid on top.
        // The overlay comes last so that a local edit wins over what the service sent.
        m_loaded = overlaid(mergeEntriesByKey(m_loaded, page->entries));
        m_cursor = page->nextCursor;
        // A page without a next cursor is the last one.
        m_exhausted = !m_cursor;
        // Cleared before bump, whose redraw would otherwise still show the spinner.
        m_loading = false;
        bump();
        co_return;
    }
}

// ---- edits

void RuleSubEditor::addEntry(const RuleEntry& entry)
{
    spawn(addTask(entry), QStringLiteral("rule entry add"));
}

QCoro::Task<void> RuleSubEditor::addTask(RuleEntry entry)
{
    QPointer<RuleSubEditor> self(this);
    // A host can stand in the list once. Adding a loaded host with the same action only tells the
    // user; with another action it becomes an offer to change the existing rule.
    const qsizetype at = indexOfKey(m_loaded, entry.host);
    if (at >= 0) {
        const RuleEntry loaded = m_loaded[at];
        if (loaded.action == entry.action) {
            showInfoToast(this, AppLocalizations::of(this).ruleAlreadyExists());
            co_return;
        }
        const AppLocalizations& t = AppLocalizations::of(this);
        const Future<std::optional<bool>> asked = showConfirmDialog(this, t.ruleAlreadyExists(),
            t.ruleExistsChangeAction(
                loaded.host, RuleEntryActionChip::labelFor(loaded.action), RuleEntryActionChip::labelFor(entry.action)),
            AppIcon::info, t.changeToThisAction(), t.cancel());
        const std::optional<bool> confirmed = co_await asked;
        // The change runs as its own task with its own undo, so nothing is left to do here.
        if (self && confirmed == std::optional<bool>(true))
            changeAction(loaded, entry.action);
        co_return;
    }
    // The row appears before the service is asked. The bump also makes a page load in flight start
    // over, so its answer cannot overwrite the list with older rows.
    m_loaded.prepend(entry);
    bump();
    std::optional<LocalRuleEditResult> result;
    std::exception_ptr failure;
    try {
        // The three lists are the rules to add, the rules to update and the hosts to delete; each
        // kind of edit fills one of them.
        const Future<LocalRuleEditResult> edit = RuleSubscriptions::instance().editLocalEntries(subscriptionId(), { entry }, {}, {});
        result = co_await edit;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ruleSubEditorLog(QStringLiteral("add entry failed for id=") + subscriptionId() + QStringLiteral(": ") + ruleErrorText(failure));
        if (!self)
            co_return;
        // The row is searched for again by host. It was put at index 0, but another rule added
        // during the wait would have pushed it to 1.
        const qsizetype inserted = indexOfKey(m_loaded, entry.host);
        if (inserted >= 0)
            m_loaded.removeAt(inserted);
        bump();
        showErrorToast(this, editFailureText(failure, AppLocalizations::of(this).addFailedRetry()));
        co_return;
    }
    if (self)
        afterEdit(*result);
}

void RuleSubEditor::changeAction(const RuleEntry& entry, RuleEntryAction action)
{
    if (entry.action == action)
        return;
    spawn(changeTask(entry, action), QStringLiteral("rule entry action change"));
}

QCoro::Task<void> RuleSubEditor::changeTask(RuleEntry entry, RuleEntryAction action)
{
    QPointer<RuleSubEditor> self(this);
    const RuleEntry updated(entry.host, action, true);
    const qsizetype at = indexOfKey(m_loaded, entry.host);
    // The loaded row is kept for the undo, including its old action. A host that is not loaded has
    // no row to change or restore, yet the edit is still sent to the service.
    const std::optional<RuleEntry> old = at >= 0 ? std::optional<RuleEntry>(m_loaded[at]) : std::nullopt;
    if (at >= 0) {
        m_loaded[at] = updated;
        bump();
    }
    std::optional<LocalRuleEditResult> result;
    std::exception_ptr failure;
    try {
        const Future<LocalRuleEditResult> edit = RuleSubscriptions::instance().editLocalEntries(subscriptionId(), {}, { updated }, {});
        result = co_await edit;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ruleSubEditorLog(QStringLiteral("change action failed for id=") + subscriptionId() + QStringLiteral(": ") + ruleErrorText(failure));
        if (!self)
            co_return;
        // The undo looks the host up afresh, since rows may have moved during the wait. If the row
        // has gone it is inserted at its former index, limited to the list's end: index 7 in a
        // list that now has 5 rows becomes 5.
        if (old) {
            const qsizetype now = indexOfKey(m_loaded, old->host);
            if (now >= 0)
                m_loaded[now] = *old;
            else
                m_loaded.insert(std::min(at, m_loaded.size()), *old);
            bump();
        }
        showErrorToast(this, editFailureText(failure, AppLocalizations::of(this).actionChangeFailedRetry()));
        co_return;
    }
    if (self)
        afterEdit(*result);
}

Future<bool> RuleSubEditor::confirmDeleteRule(const RuleEntry& entry)
{
    const AppLocalizations& t = AppLocalizations::of(this);
    const Future<std::optional<bool>> asked
        = showConfirmDialog(this, t.deleteRuleTitle(), t.deleteRuleBody(entry.host), AppIcon::close, t.deleteAction(), t.cancel(), true);
    Completer<bool> answer;
    // The dialog's answer has three states: yes, no and none. Only an explicit yes completes with
    // true; a dismissed dialog or a failed future completes with false.
    asked.onReady([asked, answer]() mutable { answer.complete(!asked.hasError() && asked.result() == std::optional<bool>(true)); });
    return answer.future();
}

void RuleSubEditor::deleteEntry(const RuleEntry& entry)
{
    spawn(deleteTask(entry), QStringLiteral("rule entry delete"));
}

QCoro::Task<void> RuleSubEditor::deleteTask(RuleEntry entry)
{
    QPointer<RuleSubEditor> self(this);
    // A host that is no longer loaded ends the task without a service call, so a second delete of
    // the same row does nothing.
    const qsizetype at = indexOfKey(m_loaded, entry.host);
    if (at < 0)
        co_return;
    const RuleEntry old = m_loaded.takeAt(at);
    bump();
    std::optional<LocalRuleEditResult> result;
    std::exception_ptr failure;
    try {
        const Future<LocalRuleEditResult> edit = RuleSubscriptions::instance().editLocalEntries(subscriptionId(), {}, {}, { old.host });
        result = co_await edit;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        ruleSubEditorLog(QStringLiteral("delete entry failed for id=") + subscriptionId() + QStringLiteral(": ") + ruleErrorText(failure));
        if (!self)
            co_return;
        // The rule is put back near its old place only when its host is absent. It may have been
        // added again during the wait, and a second row for one host would break the lookup by
        // key.
        if (indexOfKey(m_loaded, old.host) < 0)
            m_loaded.insert(std::min(at, m_loaded.size()), old);
        bump();
        showErrorToast(this, AppLocalizations::of(this).deleteFailedRetry());
        co_return;
    }
    if (self)
        afterEdit(*result);
}

// Runs once the service has accepted the edit locally; the cloud part is still open in
// result.sync. The owner's callback may close the page, so the page is tested again before the
// routing reload and the cloud watch start.
void RuleSubEditor::afterEdit(const LocalRuleEditResult& result)
{
    QPointer<RuleSubEditor> self(this);
    if (m_inputs.onChanged)
        m_inputs.onChanged();
    if (!self)
        return;
    applyRoutingAfterEdit();
    watchSync(result.sync);
}

void RuleSubEditor::watchSync(Future<RuleOperationOutcome> sync)
{
    QPointer<RuleSubEditor> self(this);
    // The callback holds a guarded pointer, because the cloud may answer long after the page is
    // closed. The future is captured too, so that its result can be read inside.
    sync.onReady([self, sync] {
        if (!self)
            return;
        // The finished sync can change the number of waiting edits and the overlay, so the rows
        // and the banner are worked out again before any warning.
        self->bump();
        // An outcome without a subscription counts as a failed sync, just like an error. The rows
        // are left as they are, and the warning tells the user that the cloud part failed.
        if (sync.hasError() || !sync.result().subscription)
            showWarningToast(self, AppLocalizations::of(self).localRulesCloudSyncFailed());
    });
}

// ---- routing

void RuleSubEditor::applyRoutingAfterEdit()
{
    spawn(routingTask(), QStringLiteral("rule entries routing reload"));
}

QCoro::Task<void> RuleSubEditor::routingTask()
{
    QPointer<RuleSubEditor> self(this);
    // Used twice: when there is no connection at the start, and when the connection ends before
    // the rules are applied.
    const QString later = AppLocalizations::of(this).rulesSavedLocallyNextConnect();
    if (!m_routing.tunnelConnected()) {
        showInfoToast(this, later);
        co_return;
    }
    showInfoToast(this, AppLocalizations::of(this).reloadingLocalRules());
    const Future<RoutingRulesApplyOutcome> applying = m_routing.applyLocalRoutingRules();
    // The outcome decides the toast and nothing else; the edit is not undone when the rules cannot
    // be applied to the running connection.
    const RoutingRulesApplyOutcome outcome = co_await applying;
    if (!self)
        co_return;
    switch (outcome) {
    case RoutingRulesApplyOutcome::notConnected:
        showInfoToast(this, later);
        break;
    case RoutingRulesApplyOutcome::deferredUntilReconnect:
        showWarningToast(this, AppLocalizations::of(this).rulesSavedLocallyReconnect());
        break;
    case RoutingRulesApplyOutcome::applied:
        showSuccessToast(this, AppLocalizations::of(this).localRulesApplied());
        break;
    }
}

// ---- buttons

QCoro::Task<void> RuleSubEditor::addFromDialog()
{
    QPointer<RuleSubEditor> self(this);
    const Future<std::optional<RuleEntry>> asked = showAddRuleEntryDialog(this);
    const std::optional<RuleEntry> chosen = co_await asked;
    if (!self || !chosen)
        co_return;
    // Awaited instead of going through addEntry, so this spawned task lasts until the add has
    // finished and does not start a second one.
    co_await addTask(*chosen);
}

QCoro::Task<void> RuleSubEditor::importFromChooser()
{
    QPointer<RuleSubEditor> self(this);
    const Future<std::optional<QString>> asked = pickRuleFile(this);
    const std::optional<QString> path = co_await asked;
    if (!self || !path)
        co_return;
    co_await importTask(*path);
}

// ---- merge import

void RuleSubEditor::mergeImportFile(const QString& path)
{
    spawn(importTask(path), QStringLiteral("rule file merge import"));
}

// Goes through fixed stages: read, choose a default action, parse, confirm, plan, merge. The list
// is untouched until the plan is made, so leaving at an earlier stage needs no undo. After each
// wait the page is tested, as the user may have left it while a dialog was open.
QCoro::Task<void> RuleSubEditor::importTask(QString path)
{
    QPointer<RuleSubEditor> self(this);
    std::exception_ptr failure;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("the rule file cannot be opened");
        if (file.size() > kRuleFileMaxBytes)
            throw RuleFormatError(AppLocalizations::of(this).ruleFileOver5MiB());
        // The reported size can be wrong or change before the read, so the limit is checked again
        // on the bytes. One byte more than the limit is requested: reading exactly the limit could
        // not tell a full file from one that is too long.
        const QByteArray bytes = file.read(kRuleFileMaxBytes + 1);
        if (bytes.size() > kRuleFileMaxBytes)
            throw RuleFormatError(AppLocalizations::of(this).ruleFileOver5MiB());

        // A page filtered to one action passes that action to the parser as the default; the user
        // is asked only when there is no filter. Closing the question without a choice ends the
        // import quietly.
        std::optional<RuleEntryAction> action = m_inputs.actionFilter;
        if (!action) {
            const Future<std::optional<RuleEntryAction>> asked
                = askDefaultAction(this, AppLocalizations::of(this).fileActionsAlreadyUnaffected());
            action = co_await asked;
            if (!self || !action)
                co_return;
        }
        const Future<RuleFileParseResult> parsing = parseRuleFileBytes(bytes, *action);
        const RuleFileParseResult parsed = co_await parsing;
        if (!self)
            co_return;
        // One conflicting line stops the whole import, and the toast gives the number of such
        // lines.
        if (!parsed.conflictingLines.isEmpty()) {
            showErrorToast(this, AppLocalizations::of(this).ruleFileConflicts(int(parsed.conflictingLines.size())));
            co_return;
        }
        if (parsed.entries.isEmpty()) {
            showWarningToast(this, ruleNothingImportableText(AppLocalizations::of(this), parsed));
            co_return;
        }
        const Future<bool> confirming = confirmMergeImport(this, parsed);
        const bool confirmed = co_await confirming;
        if (!self || !confirmed)
            co_return;
        // Planned after the last question, so the file is compared with the rows as they are now
        // and not as they were when the file was chosen.
        const RuleMergePlan plan = planRuleMerge(m_loaded, parsed.entries);
        if (plan.isEmpty()) {
            showInfoToast(this, AppLocalizations::of(this).theseRulesExist());
            co_return;
        }
        m_loaded = entriesAfterMerge(m_loaded, plan);
        bump();
        const QString id = subscriptionId();
        // The callback captures the id and not the page, so the merge can go on after the page is
        // closed.
        const RuleMergeEdit edit = [id](const RuleEntryList& add, const RuleEntryList& update) {
            return RuleSubscriptions::instance().editLocalEntries(id, add, update, {});
        };
        const Future<RuleMergeSummary> merging = runRuleMerge(edit, plan);
        const RuleMergeSummary summary = co_await merging;
        if (!self)
            co_return;
        // The merge can bring several cloud syncs, and each gets its own watcher and its own
        // warning on failure.
        for (const Future<RuleOperationOutcome>& sync : summary.syncs)
            watchSync(sync);
        if (m_inputs.onChanged)
            m_inputs.onChanged();
        // The owner's callback can close the page, so it is tested again before the reload and the
        // toast.
        if (!self)
            co_return;
        applyRoutingAfterEdit();
        showSuccessToast(this, ruleMergeSuccessText(this, summary));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // Every normal way through the block above returns, so an exception is certainly held
        // here. Rethrowing it sorts it by type: format errors, including the size limit, show
        // their own wording, while anything else is logged and shown as an unreadable file.
        std::rethrow_exception(failure);
    } catch (const RuleFormatError&) {
        if (self)
            showErrorToast(this, ruleFormatErrorText(AppLocalizations::of(this), failure).value_or(QString()));
    } catch (...) {
        ruleSubEditorLog(QStringLiteral("file import failed: ") + ruleErrorText(failure));
        if (self)
            showErrorToast(this, AppLocalizations::of(this).ruleFileUnreadable());
    }
}
