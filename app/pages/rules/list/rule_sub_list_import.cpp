// The list page's rule-file import: choose the file, the default action, parse, confirm,
// hand the entries to the service, report the local result and later the cloud's.

#include "app/log/secure_logger.h"
#include "app/pages/rules/dialogs/default_action_dialog.h"
#include "app/pages/rules/dialogs/rule_file_picker.h"
#include "app/pages/rules/list/rule_import_confirm_dialog.h"
#include "app/pages/rules/list/rule_sub_list.h"
#include "app/pages/rules/texts/rule_texts.h"
#include "app/presenters/rules/rule_list_formats.h"
#include "app/routing/routing_errors.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/runtime/worker.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/l10n/app_localizations.h"

#include <QFile>
#include <QPointer>

namespace {

constexpr qsizetype kFileLimit = 5242880;

struct FileRead {
    QByteArray bytes;
    bool opened = false;
    bool tooLarge = false;
};

// At most one byte past the limit is read: enough to know the file is too large.
FileRead readRuleFile(const QString& path)
{
    FileRead read;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return read;
    read.opened = true;
    read.bytes = file.read(kFileLimit + 1);
    read.tooLarge = read.bytes.size() > kFileLimit;
    return read;
}

RuleSubscriptionAction groupActionFor(RuleEntryAction action)
{
    switch (action) {
    case RuleEntryAction::proxy:
        return RuleSubscriptionAction::proxy;
    case RuleEntryAction::block:
        return RuleSubscriptionAction::reject;
    case RuleEntryAction::direct:
        break;
    }
    return RuleSubscriptionAction::direct;
}

} // namespace

void RuleSubList::importRuleFile()
{
    if (m_importing)
        return;
    m_importing = true;
    updateImportButton();
    spawn(importTask(), QStringLiteral("rule file import"));
}

QCoro::Task<void> RuleSubList::importTask()
{
    QPointer<RuleSubList> self(this);
    try {
        co_await runImport();
    } catch (const RuleFormatError&) {
        if (self)
            showErrorToast(this, ruleFormatErrorText(AppLocalizations::of(this), std::current_exception()).value_or(QString()));
    } catch (...) {
        appLog(QStringLiteral("[RuleSubList] file import failed: ") + describeException(std::current_exception()));
        if (self)
            showErrorToast(this, AppLocalizations::of(this).ruleFileUnreadable());
    }
    if (!self)
        co_return;
    m_importing = false;
    updateImportButton();
}

QCoro::Task<void> RuleSubList::runImport()
{
    QPointer<RuleSubList> self(this);
    std::optional<QString> path;
    if (m_deps.pickFile) {
        const Future<std::optional<QString>> picked = m_deps.pickFile(this);
        path = co_await picked;
    } else {
        const Future<std::optional<QString>> picked = pickRuleFile(this);
        path = co_await picked;
    }
    if (!path || !self)
        co_return;

    const QString file = *path;
    const Future<FileRead> reading = runInWorker([file] { return readRuleFile(file); });
    const FileRead read = co_await reading;
    if (!read.opened)
        throw AppError(QStringLiteral("rule_file_unreadable"), QStringLiteral("cannot open the chosen rule file"));
    if (read.tooLarge)
        throw RuleFormatError(AppLocalizations::of(this).ruleFileOver5MiB());
    if (!self)
        co_return;

    const Future<std::optional<RuleEntryAction>> asked = askDefaultAction(this, fileImportDefaultActionNote());
    const std::optional<RuleEntryAction> action = co_await asked;
    if (!action || !self)
        co_return;

    const Future<RuleFileParseResult> parsing = parseRuleFileBytes(read.bytes, *action);
    const RuleFileParseResult result = co_await parsing;
    if (!self)
        co_return;
    if (!result.conflictingLines.isEmpty()) {
        showErrorToast(this, AppLocalizations::of(this).ruleFileConflicts(int(result.conflictingLines.size())));
        co_return;
    }
    if (result.entries.isEmpty()) {
        showWarningToast(this, ruleNothingImportableText(AppLocalizations::of(this), result));
        co_return;
    }
    if (result.uploadableEntries.isEmpty()) {
        const AppLocalizations& t = AppLocalizations::of(this);
        showWarningToast(this, ruleWithSamples(t, t.ruleFileLocalOnly(QString()), ruleLineRefusalTexts(t, result.localOnlySamples)));
        co_return;
    }

    const Future<std::optional<QString>> confirmed
        = confirmFileImport(this, suggestedRuleFileName(file, AppLocalizations::of(this).importedRulesDefaultName()), result);
    const std::optional<QString> name = co_await confirmed;
    if (!name || !self)
        co_return;

    const Future<RuleFileImportResult> importing = service().importRuleFile(groupActionFor(*action), result.entries, *name);
    const RuleFileImportResult r = co_await importing;
    if (!self)
        co_return;
    rebuild();
    const AppLocalizations& t = AppLocalizations::of(this);
    QString text = t.ruleFileEnabledSyncing(int(r.enabled));
    if (r.localOnly >= 1)
        text += t.ruleFileLocalOnlyPart(int(r.localOnly));
    const qsizetype skipped = result.entries.size() - r.enabled;
    if (skipped >= 1)
        text += t.ruleFileSkippedPart(int(skipped));
    showSuccessToast(this, text);
    spawn(watchImportSync(r.sync), QStringLiteral("rule file import sync"));
    co_await reapplyRouting();
}

QCoro::Task<void> RuleSubList::watchImportSync(Future<RuleOperationOutcome> sync)
{
    QPointer<RuleSubList> self(this);
    RuleOperationOutcome outcome;
    try {
        outcome = co_await sync;
    } catch (...) {
        // A creation that ended in an error is still kept for the next sync.
        outcome = {};
    }
    if (!self)
        co_return;
    if (outcome.subscription) {
        rebuild();
        showSuccessToast(this, AppLocalizations::of(this).ruleFileSynced());
    } else {
        showWarningToast(this, AppLocalizations::of(this).ruleFileSyncPending());
    }
}
