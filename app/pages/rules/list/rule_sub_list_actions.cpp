// The list page's flows that go through the detail page, the add dialog and the detail
// operations of the service: add, refresh all, delete, copy a default group, open.

#include "app/log/secure_logger.h"
#include "app/pages/rules/list/rule_sub_list.h"
#include "app/presenters/back_interceptors.h"
#include "app/presenters/rules/rule_list_formats.h"
#include "app/routing/rule_sets/rule_subscription_list_reply.h"
#include "app/routing/rule_sets/rule_subscriptions.h"
#include "app/runtime/app_error.h"
#include "app/runtime/spawn.h"
#include "app/shell/kit/app_icons.h"
#include "app/shell/kit/app_toast.h"
#include "app/shell/kit/confirm_dialog.h"
#include "app/shell/kit/with_trace_id.h"
#include "app/shell/l10n/app_localizations.h"
#include "app/shell/l10n/locale_support.h"

#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/pages/rules/detail/rule_sub_detail.h"
#include "app/pages/rules/dialogs/rule_sub_add_dialog.h"

namespace {

constexpr Duration kRefreshedMarksFor = std::chrono::seconds(4);

void logFailure(const QString& what, const std::exception_ptr& error)
{
    appLog(QStringLiteral("[RuleSubList] ") + what + QStringLiteral(": ") + describeException(error));
}

QString quotedName(const RuleSubscription& s)
{
    return QLatin1Char('"') + (s.name.isEmpty() ? AppLocalizations::of().unnamedInParentheses() : s.name) + QLatin1Char('"');
}

} // namespace

void RuleSubList::addSubscription()
{
    spawn(addTask(), QStringLiteral("rule list add"));
}

QCoro::Task<void> RuleSubList::addTask()
{
    QPointer<RuleSubList> self(this);
    const Future<std::optional<RuleSubscription>> shown = showRuleSubAddDialog(this);
    const std::optional<RuleSubscription> added = co_await shown;
    if (!added || !self)
        co_return;
    rebuild();
    showSuccessToast(this, AppLocalizations::of(this).ruleSubscriptionAdded(added->name, formatCompactCount(added->entryCount)));
    co_await reapplyRouting();
}

void RuleSubList::refreshAll()
{
    if (m_refreshing)
        return;
    spawn(refreshTask(), QStringLiteral("rule list refresh"));
}

QCoro::Task<void> RuleSubList::refreshTask()
{
    QPointer<RuleSubList> self(this);
    m_refreshing = true;
    m_errorText.reset();
    rebuild();
    std::exception_ptr error;
    try {
        const Future<RuleSubscriptionsRefreshed> refreshed = service().refreshSubscriptions();
        const RuleSubscriptionsRefreshed result = co_await refreshed;
        if (self) {
            m_refreshedMarks = result.wasUpdated;
            m_marksTimer.cancel();
            m_marksTimer = Clock::instance().singleShot(kRefreshedMarksFor, this, [self] {
                if (!self)
                    return;
                self->m_refreshedMarks.clear();
                self->rebuild();
            });
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        logFailure(QStringLiteral("refresh failed"), error);
        m_errorText = withTraceId(
            error, QStringLiteral("rule-subscription-refresh"), AppLocalizations::of(this).ruleRefreshFailedRetry(), traceIdLabel());
        showErrorToast(this, *m_errorText);
    }
    m_refreshing = false;
    rebuild();
}

void RuleSubList::remove(const RuleSubscription& subscription)
{
    if (!subscription.canDelete())
        return;
    spawn(removeTask(subscription), QStringLiteral("rule list delete"));
}

QCoro::Task<void> RuleSubList::removeTask(RuleSubscription subscription)
{
    QPointer<RuleSubList> self(this);
    const AppLocalizations& t = AppLocalizations::of(this);
    const Future<std::optional<bool>> asked = showConfirmDialog(this, t.deleteRuleSubscriptionTitle(),
        t.deleteRuleSubscriptionBody(quotedName(subscription)), AppIcon::warning, t.deleteAction(), t.cancel(), true);
    const std::optional<bool> answer = co_await asked;
    if (answer != std::optional<bool>(true) || !self)
        co_return;
    try {
        const Future<void> removed = service().remove(subscription.id);
        co_await removed;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        logFailure(QStringLiteral("delete failed"), error);
        if (self)
            showErrorToast(this, AppLocalizations::of(this).deleteFailedRetry());
        co_return;
    }
    if (!self)
        co_return;
    rebuild();
    showSuccessToast(this, AppLocalizations::of(this).deleted());
    co_await reapplyRouting();
}

void RuleSubList::copyDefaultGroup(const RuleSubscription& group)
{
    const QString id = defaultGroupIdOf(group);
    if (m_copying.contains(id))
        return;
    m_copying.insert(id);
    rebuild();
    spawn(copyTask(group), QStringLiteral("rule list copy"));
}

QCoro::Task<void> RuleSubList::copyTask(RuleSubscription group)
{
    QPointer<RuleSubList> self(this);
    const QString id = defaultGroupIdOf(group);
    std::exception_ptr error;
    std::optional<RuleSubscription> copy;
    try {
        const Future<RuleSubscription> forked = service().forkDefaultGroup(id);
        copy = co_await forked;
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    m_copying.remove(id);
    if (error) {
        logFailure(QStringLiteral("copy default group failed"), error);
        showErrorToast(this, AppLocalizations::of(this).copyFailedRetry());
        rebuild();
        co_return;
    }
    rebuild();
    showSuccessToast(this, AppLocalizations::of(this).copiedAsEditableGroup());
    open(copy->id);
}

void RuleSubList::showDetail()
{
    if (m_detail && m_detail->property("subscriptionId").toString() == *m_openId)
        return;
    if (m_detail) {
        m_detail->hide();
        m_detail->deleteLater();
    }
    QPointer<RuleSubList> self(this);
    RuleSubDetail::Inputs inputs;
    inputs.subscriptionId = *m_openId;
    inputs.embedded = true;
    inputs.onClose = [self] {
        if (self)
            self->handleBack();
    };
    inputs.onChanged = [self] {
        if (self)
            self->rebuild();
    };
    inputs.onRoutingChanged = [self] {
        if (self)
            spawn(self->reapplyRouting(), QStringLiteral("rule list routing reapply"));
    };
    auto* holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("rule_subscription_detail"));
    holder->setProperty("subscriptionId", *m_openId);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new RuleSubDetail(std::move(inputs), holder));
    m_detail = holder;
    m_scroll->hide();
    m_floating->hide();
    m_floatingBand->hide();
    m_layout->addWidget(holder, 1);
    holder->show();
}

void RuleSubList::open(const QString& subscriptionId)
{
    m_openId = subscriptionId;
    if (!m_backHandlerId) {
        QPointer<RuleSubList> self(this);
        m_backHandlerId = backHandlers().add([self] { return self && self->handleBack(); });
    }
    rebuild();
}

bool RuleSubList::handleBack()
{
    if (!m_openId)
        return false;
    m_openId.reset();
    if (m_backHandlerId) {
        backHandlers().remove(*m_backHandlerId);
        m_backHandlerId.reset();
    }
    rebuild();
    return true;
}
